/*
 * Reads a block device through a small cache of fixed-size blocks and holds device reads to a set
 * speed. read() and read_at() turn a stream position into a device offset by adding base_offset_,
 * and read_cached_at() copies the bytes out of blocks that fetch_block() finds or loads. A block
 * loaded from the device is charged to a rate meter shared by the whole process, which may put the
 * calling thread to sleep; a cache hit costs nothing. read(), seek() and read_at() share
 * position_.
 */
#include "disk/device_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace kd {
namespace {

// Relaxed order is enough for this value, because no other data is published through it.
std::atomic<uint64_t> g_scan_speed_limit{kDefaultScanSpeedLimit};

constexpr uint64_t kMeterCheckBytes = 4 * 1024 * 1024;

struct ReadRateMeter {
  std::mutex mu;
  bool started = false;
  std::chrono::steady_clock::time_point last_check;
  uint64_t bytes_since_check = 0;
};

ReadRateMeter& meter() {
  static ReadRateMeter m;
  return m;
}

}  // namespace

uint64_t scan_speed_limit() { return g_scan_speed_limit.load(std::memory_order_relaxed); }

void set_scan_speed_limit(uint64_t bytes_per_second) {
  // The limit is a divisor in charge_read_rate_meter(), so it must not be zero.
  g_scan_speed_limit.store(std::max<uint64_t>(bytes_per_second, 1), std::memory_order_relaxed);
}

uint64_t scan_speed_limit_from_mb(uint64_t mb_per_sec) {
  return std::clamp<uint64_t>(mb_per_sec, 1, 2048) * 1'048'576;
}

// Charges are summed until they reach kMeterCheckBytes, then the caller sleeps if they came too
// fast. At 100 MiB/s, 4 MiB should take 40 ms: charged 10 ms after the last check, the caller
// sleeps the remaining 30 ms.
void charge_read_rate_meter(uint64_t bytes) {
  using clock = std::chrono::steady_clock;
  clock::time_point wake;
  {
    ReadRateMeter& m = meter();
    std::lock_guard<std::mutex> lock(m.mu);
    const auto now = clock::now();
    if (!m.started) {
      m.started = true;
      m.last_check = now;
    }
    m.bytes_since_check += bytes;
    if (m.bytes_since_check < kMeterCheckBytes) return;
    const double seconds =
        static_cast<double>(m.bytes_since_check) / static_cast<double>(scan_speed_limit());
    const auto expected = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    const auto deadline = m.last_check + expected;
    m.bytes_since_check = 0;
    if (deadline <= now) {
      // Starting again from now drops the unused time, so a slow or idle spell does not earn a
      // burst above the limit later.
      m.last_check = now;
      return;
    }
    // Reserve the slot up to the deadline; the next check measures from it.
    m.last_check = deadline;
    wake = deadline;
  }
  // The sleep is outside the lock, so other threads can charge meanwhile; their deadlines are
  // counted on from this one.
  std::this_thread::sleep_until(wake);
}

CachedDeviceReader::CachedDeviceReader(std::unique_ptr<platform::BlockDevice> device,
                                       uint64_t length, uint64_t base_offset)
    : device_(std::move(device)), length_(length), base_offset_(base_offset) {
  blocks_.reserve(kMaxBlocks);
}

// Blocks are kept most recently used first. A hit at index 2 of A B C D turns the order into C A B
// D. The returned pointer is good only until the next call, which may move or evict blocks.
Result<CachedDeviceReader::Block*> CachedDeviceReader::fetch_block(uint64_t start) {
  for (size_t j = 0; j < blocks_.size(); ++j) {
    if (blocks_[j].start == start) {
      if (j > 0) std::rotate(blocks_.begin(), blocks_.begin() + static_cast<ptrdiff_t>(j),
                             blocks_.begin() + static_cast<ptrdiff_t>(j) + 1);
      return &blocks_.front();
    }
  }
  // Miss: reuse the least recently used buffer when the cache is full.
  std::unique_ptr<uint8_t[]> buf;
  if (blocks_.size() == kMaxBlocks) {
    buf = std::move(blocks_.back().data);
    blocks_.pop_back();
  } else {
    buf = std::make_unique<uint8_t[]>(kBlockSize);
  }
  auto got = device_->read_at(start, std::span<uint8_t>(buf.get(), kBlockSize));
  if (!got) {
    // The block is not inserted after a failed read, so asking for it again goes back to the
    // device.
    return unexpected(EngineError::platform("read failed: " + got.error().text()));
  }
  // A reused buffer still holds the evicted block's bytes, so the part past a short read is
  // cleared.
  if (*got < kBlockSize) std::memset(buf.get() + *got, 0, kBlockSize - *got);
  ++device_reads_;
  device_bytes_ += *got;
  charge_read_rate_meter(*got);
  blocks_.insert(blocks_.begin(), Block{std::move(buf), start, *got});
  return &blocks_.front();
}

Result<size_t> CachedDeviceReader::read_cached_at(uint64_t abs_offset, std::span<uint8_t> dst) {
  size_t done = 0;
  while (done < dst.size()) {
    const uint64_t a = abs_offset + done;
    // The mask needs kBlockSize to be a power of two. With 64 KiB blocks, offset 70,000 lies 4,464
    // bytes into the block at 65,536. Blocks align to the device, not to base_offset_.
    const uint64_t start = a & ~static_cast<uint64_t>(kBlockSize - 1);
    const size_t within = static_cast<size_t>(a - start);
    KD_TRY_ASSIGN(Block * b, fetch_block(start));
    if (within >= b->valid_len) break;  // end of the device's data
    const size_t avail = b->valid_len - within;
    const size_t k = std::min(avail, dst.size() - done);
    std::memcpy(dst.data() + done, b->data.get() + within, k);
    done += k;
    if (b->valid_len < kBlockSize) break;  // a short block is the device's end
  }
  return done;
}

IoResult<size_t> CachedDeviceReader::read(std::span<uint8_t> buf) {
  auto n = read_cached_at(base_offset_ + position_, buf);
  if (!n) return unexpected(engine_error_into_io(std::move(n).error()));
  // The position moves only after a successful read, so a failed one can be repeated from the same
  // place.
  position_ += *n;
  return *n;
}

IoResult<uint64_t> CachedDeviceReader::seek(SeekFrom pos) {
  auto r = compute_seek(pos, position_, length_);
  // A seek that fails leaves the position as it was.
  if (r) position_ = *r;
  return r;
}

IoResult<uint64_t> CachedDeviceReader::stream_len() {
  // Positions must fit a signed 64-bit number, so a length or position with the top bit set is
  // refused as negative.
  if (static_cast<int64_t>(length_) < 0 || static_cast<int64_t>(position_) < 0) {
    return unexpected(IoError::custom(IoKind::InvalidInput, "negative seek position"));
  }
  return length_;
}

IoResult<std::vector<uint8_t>> CachedDeviceReader::read_at(uint64_t stream_offset, size_t count) {
  if (static_cast<int64_t>(stream_offset) < 0) {
    return unexpected(IoError::custom(IoKind::InvalidInput, "negative seek position"));
  }
  // This moves the shared stream position and does not restore it: a later read() goes on after
  // the bytes returned here.
  position_ = stream_offset;
  std::vector<uint8_t> out(count);
  size_t got = 0;
  while (got < count) {
    auto n = read_cached_at(base_offset_ + position_, std::span<uint8_t>(out).subspan(got));
    if (!n) return unexpected(engine_error_into_io(std::move(n).error()));
    if (*n == 0) break;
    got += *n;
    position_ += *n;
  }
  // At the end of the device's data the result is shorter than count, possibly empty, and that is
  // not an error.
  out.resize(got);
  return out;
}

Result<CachedDeviceReader> open_device_reader(const std::string& path, uint64_t length,
                                              uint64_t base_offset) {
  KD_TRY_ASSIGN(auto dev, platform::open_block_device(path));
  return CachedDeviceReader(std::move(dev), length, base_offset);
}

}  // namespace kd
