#include "device/device_reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "device/read_rate_meter.h"

namespace kd {
namespace {

std::atomic<uint64_t> g_scan_speed_limit{kDefaultScanSpeedLimit};

struct SharedMeter {
  Mutex mu;
  CondVar woken;
  ReadRateMeter meter KD_GUARDED_BY(mu);
  uint64_t generation KD_GUARDED_BY(mu) = 0;  // bumped by interrupt_read_rate_waits
};

SharedMeter& shared_meter() {
  static SharedMeter m;
  return m;
}

// Block buffers that readers gave back, for the next reader of the process
// (a scan's readers, then a recovery's, a preview's).  Memory the process
// has not touched yet costs a page fault per 4 KiB at its first write, which
// for a cache of 32 blocks is 512 faults every time a device is opened.
class BlockPool {
 public:
  std::unique_ptr<uint8_t[]> take() {
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<uint8_t[]> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    // Not cleared: every miss writes the whole block (its bytes past the
    // device's end as zeros).
    return std::make_unique_for_overwrite<uint8_t[]>(CachedDeviceReader::kBlockSize);
  }
  void give(std::unique_ptr<uint8_t[]> b) {
    if (!b) return;
    MutexLock lock(mu_);
    if (free_.size() < CachedDeviceReader::kMaxBlocks) free_.push_back(std::move(b));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_ KD_GUARDED_BY(mu_);
};

BlockPool& block_pool() {
  static BlockPool* pool = new BlockPool;  // never destroyed: readers may go away after static destruction
  return *pool;
}

}  // namespace

uint64_t scan_speed_limit() { return g_scan_speed_limit.load(std::memory_order_relaxed); }

void set_scan_speed_limit(uint64_t bytes_per_second) {
  g_scan_speed_limit.store(std::max<uint64_t>(bytes_per_second, 1), std::memory_order_relaxed);
  interrupt_read_rate_waits();
}

void interrupt_read_rate_waits() {
  SharedMeter& m = shared_meter();
  {
    MutexLock lock(m.mu);
    m.meter = ReadRateMeter();
    ++m.generation;
  }
  m.woken.notify_all();
}

uint64_t scan_speed_limit_from_mb(uint64_t mb_per_sec) {
  if (mb_per_sec >= kUnlimitedScanSpeedMb) return kNoScanSpeedLimit;
  return std::max<uint64_t>(mb_per_sec, 1) * 1'048'576;
}

void charge_read_rate_meter(uint64_t bytes) {
  // Unlimited: no meter, no lock shared by every reader.
  if (scan_speed_limit() == kNoScanSpeedLimit) return;
  SharedMeter& m = shared_meter();
  MutexLock lock(m.mu);
  const auto now = ReadRateMeter::Clock::now();
  const auto wake = m.meter.charge(bytes, now, scan_speed_limit());
  if (wake <= now) return;
  // The wait releases the lock: other readers charge and reserve their own
  // slots meanwhile.
  const uint64_t generation = m.generation;
  while (m.generation == generation && m.woken.wait_until(m.mu, wake)) {
  }
}

CachedDeviceReader::CachedDeviceReader(std::unique_ptr<platform::BlockDevice> device,
                                       uint64_t length, uint64_t base_offset)
    : device_(std::move(device)), state_(std::make_unique<State>()), length_(length), base_offset_(base_offset) {
  state_->blocks.reserve(kMaxBlocks);
}

CachedDeviceReader::~CachedDeviceReader() {
  if (!state_) return;  // moved from
  for (Block& b : state_->blocks) block_pool().give(std::move(b.data));
  for (auto& b : state_->spare) block_pool().give(std::move(b));
}

void CachedDeviceReader::count_device_read(size_t bytes) const {
  state_->device_reads.fetch_add(1, std::memory_order_relaxed);
  state_->device_bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (bytes > 0 && metered_) charge_read_rate_meter(bytes);
}

std::pair<size_t, size_t> CachedDeviceReader::copy_from(const Block& b, size_t within, std::span<uint8_t> dst,
                                                        std::vector<UnreadableRun>* salvaged) const {
  if (within >= b.valid_len) return {0, b.valid_len};
  const size_t k = std::min(b.valid_len - within, dst.size());
  std::memcpy(dst.data(), b.data.get() + within, k);
  for (const BadRange& r : b.bad) {
    const size_t lo = std::max<size_t>(r.at, within), hi = std::min<size_t>(r.at + r.len, within + k);
    if (lo >= hi) continue;
    state_->unreadable_bytes.fetch_add(hi - lo, std::memory_order_relaxed);
    if (salvaged) append_unreadable(*salvaged, b.start + lo - base_offset_, hi - lo);
  }
  return {k, b.valid_len};
}

namespace {

// Whether [within, within + len) of a block holds one of its unreadable sectors.
template <class Bad>
bool touches_bad(const Bad& bad, size_t within, size_t len) {
  for (const auto& r : bad) {
    if (r.at < within + len && within < r.at + r.len) return true;
  }
  return false;
}

}  // namespace

CachedDeviceReader::Block* CachedDeviceReader::find_to_front(uint64_t start) const {
  std::vector<Block>& blocks = state_->blocks;
  for (size_t j = 0; j < blocks.size(); ++j) {
    if (blocks[j].start != start) continue;
    if (j > 0) std::rotate(blocks.begin(), blocks.begin() + static_cast<ptrdiff_t>(j),
                           blocks.begin() + static_cast<ptrdiff_t>(j) + 1);
    return &blocks.front();
  }
  return nullptr;
}

std::optional<std::pair<size_t, size_t>> CachedDeviceReader::copy_cached(uint64_t start, size_t within,
                                                                        std::span<uint8_t> dst,
                                                                        std::vector<UnreadableRun>* salvaged) const {
  MutexLock lock(state_->mu);
  const Block* b = find_to_front(start);
  if (!b) return std::nullopt;
  if (!salvage_ && !salvaged && touches_bad(b->bad, within, dst.size())) return std::nullopt;
  return copy_from(*b, within, dst, salvaged);
}

Result<std::pair<size_t, size_t>> CachedDeviceReader::fetch_block(uint64_t start, size_t within,
                                                                 std::span<uint8_t> dst,
                                                                 std::vector<UnreadableRun>* salvaged) const {
  // Miss: read into a spare buffer outside the lock, so that a failed read
  // leaves the cache as it was and other threads go on meanwhile; the
  // evicted block's buffer becomes a spare.
  std::unique_ptr<uint8_t[]> buf;
  {
    MutexLock lock(state_->mu);
    if (!state_->spare.empty()) {
      buf = std::move(state_->spare.back());
      state_->spare.pop_back();
    }
  }
  if (!buf) buf = block_pool().take();
  std::vector<BadRange> bad;
  size_t n = 0;
  auto got = device_->read_at(start, std::span<uint8_t>(buf.get(), kBlockSize));
  std::optional<IoError> failed;
  if (got) {
    n = std::min(*got, kBlockSize);
    count_device_read(n);
  } else if ((salvage_ || salvaged) && !device_gone(got.error())) {
    failed = read_block_by_sectors(start, buf.get(), bad, n);
  } else {
    failed = got.error();
  }
  if (failed) {
    MutexLock lock(state_->mu);
    state_->spare.push_back(std::move(buf));
    return unexpected(EngineError::platform("read failed: " + failed->text()));
  }
  if (n < kBlockSize) std::memset(buf.get() + n, 0, kBlockSize - n);
  MutexLock lock(state_->mu);
  // Another thread may have brought the same block in meanwhile: its copy
  // stays (the same bytes), this one becomes a spare, unless this read got
  // sectors that its copy holds as unreadable.
  if (Block* b = find_to_front(start)) {
    if (!b->bad.empty() && bad.size() < b->bad.size()) {
      std::swap(b->data, buf);
      b->valid_len = n;
      b->bad = std::move(bad);
    }
    state_->spare.push_back(std::move(buf));
    return copy_from(*b, within, dst, salvaged);
  }
  std::vector<Block>& blocks = state_->blocks;
  if (blocks.size() == kMaxBlocks) {
    state_->spare.push_back(std::move(blocks.back().data));
    blocks.pop_back();
  }
  blocks.insert(blocks.begin(), Block{std::move(buf), start, n, std::move(bad)});
  return copy_from(blocks.front(), within, dst, salvaged);
}

bool CachedDeviceReader::device_gone(const IoError& e) {
  return e.os_code == ENODEV || e.os_code == ENXIO || e.os_code == ENOMEDIUM;
}

std::optional<IoError> CachedDeviceReader::read_block_by_sectors(uint64_t start, uint8_t* buf,
                                                                 std::vector<BadRange>& bad, size_t& valid) const {
  const size_t sector = std::clamp<size_t>(device_->logical_sector_size(), 512, kBlockSize);
  // Past the page cache where the device allows it: a buffered read fails
  // the whole cached page around a bad sector, not just the sector.
  struct Aligned {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Aligned> bounce;
  if (!state_->direct_refused.load(std::memory_order_relaxed)) {
    void* p = nullptr;
    if (::posix_memalign(&p, 4096, sector) == 0) bounce.reset(static_cast<uint8_t*>(p));
  }
  size_t at = 0;
  while (at < kBlockSize) {
    const size_t len = std::min(sector, kBlockSize - at);
    const std::span<uint8_t> dst(buf + at, len);
    IoResult<size_t> got = size_t{0};
    if (bounce && !state_->direct_refused.load(std::memory_order_relaxed) && len == sector) {
      got = device_->read_direct_at(start + at, std::span<uint8_t>(bounce.get(), len));
      if (got) {
        std::memcpy(dst.data(), bounce.get(), std::min(*got, len));
      } else if (platform::direct_io_refused(got.error())) {
        state_->direct_refused.store(true, std::memory_order_relaxed);
        got = device_->read_at(start + at, dst);
      }
    } else {
      got = device_->read_at(start + at, dst);
    }
    if (!got) {
      state_->device_reads.fetch_add(1, std::memory_order_relaxed);
      if (device_gone(got.error())) return got.error();
      std::memset(dst.data(), 0, len);
      if (!bad.empty() && bad.back().at + bad.back().len == at) {
        bad.back().len += static_cast<uint32_t>(len);
      } else {
        bad.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(len)});
      }
      at += len;
      continue;
    }
    const size_t n = std::min(*got, len);
    count_device_read(n);
    at += n;
    if (n < len) break;  // the device's end
  }
  valid = at;
  return std::nullopt;
}

std::optional<size_t> CachedDeviceReader::read_direct(uint64_t abs_offset, std::span<uint8_t> dst) const {
  auto got = device_->read_at(abs_offset, dst);
  if (!got) return std::nullopt;
  const size_t n = std::min(*got, dst.size());
  count_device_read(n);
  return n;
}

Result<size_t> CachedDeviceReader::read_cached_at(uint64_t abs_offset, std::span<uint8_t> dst) const {
  return read_blocks(abs_offset, dst, nullptr);
}

Result<size_t> CachedDeviceReader::read_blocks(uint64_t abs_offset, std::span<uint8_t> dst,
                                               std::vector<UnreadableRun>* salvaged) const {
  size_t done = 0;
  bool direct_failed = !large_direct_;
  while (done < dst.size()) {
    const uint64_t a = abs_offset + done;
    const uint64_t start = a & ~static_cast<uint64_t>(kBlockSize - 1);
    const size_t within = static_cast<size_t>(a - start);
    const size_t rest = dst.size() - done;
    if (rest >= kDirectReadMin && !direct_failed) {
      // The whole rest straight into the caller's buffer, in one read, at
      // any offset (a file's clusters seldom start on a cache block).  A
      // failed read leaves it to the blocks below (and their sector retry).
      if (auto n = read_direct(a, dst.subspan(done))) {
        done += *n;
        if (*n < rest) break;  // the device's end
        continue;
      }
      direct_failed = true;
    }
    std::pair<size_t, size_t> got;
    if (auto hit = copy_cached(start, within, dst.subspan(done), salvaged)) {
      got = *hit;
    } else {
      KD_TRY_ASSIGN(got, fetch_block(start, within, dst.subspan(done), salvaged));
    }
    const auto [k, valid_len] = got;
    if (within >= valid_len) break;  // end of the device's data
    done += k;
    if (valid_len < kBlockSize) break;  // a short block is the device's end
  }
  return done;
}

void CachedDeviceReader::read_ahead(uint64_t stream_offset, uint64_t length) const {
  if (length == 0) return;
  const uint64_t a = base_offset_ + stream_offset;
  if (a < base_offset_ || length > UINT64_MAX - a - kBlockSize) return;  // wraps: no such range
  const uint64_t start = a & ~static_cast<uint64_t>(kBlockSize - 1);
  const uint64_t end = (a + length + kBlockSize - 1) & ~static_cast<uint64_t>(kBlockSize - 1);
  device_->advise_willneed(start, end - start);
}

namespace {

IoError negative_position() { return IoError::custom(IoKind::InvalidInput, "negative seek position"); }

}  // namespace

IoResult<size_t> CachedDeviceReader::read_at(uint64_t stream_offset, std::span<uint8_t> buf) const {
  // Offsets of 2^63 and more are refused as a seek to them was.
  if (static_cast<int64_t>(stream_offset) < 0) return unexpected(negative_position());
  auto n = read_cached_at(base_offset_ + stream_offset, buf);
  if (!n) return unexpected(engine_error_into_io(std::move(n).error()));
  return *n;
}

IoResult<size_t> CachedDeviceReader::read_salvaging_at(uint64_t stream_offset, std::span<uint8_t> buf,
                                                       std::vector<UnreadableRun>& unreadable) const {
  if (static_cast<int64_t>(stream_offset) < 0) return unexpected(negative_position());
  auto n = read_blocks(base_offset_ + stream_offset, buf, &unreadable);
  if (!n) return unexpected(engine_error_into_io(std::move(n).error()));
  return *n;
}

IoResult<std::vector<uint8_t>> CachedDeviceReader::read_bytes_at(uint64_t stream_offset, size_t count) const {
  if (static_cast<int64_t>(stream_offset) < 0) return unexpected(negative_position());
  // The buffer grows with the data that arrive, so a large count near the
  // device's end costs no more memory than the bytes there.
  constexpr size_t kStep = 1 << 20;
  std::vector<uint8_t> out;
  size_t got = 0;
  while (got < count) {
    out.resize(got + std::min(count - got, kStep));
    auto n = read_cached_at(base_offset_ + stream_offset + got, std::span<uint8_t>(out).subspan(got));
    if (!n) return unexpected(engine_error_into_io(std::move(n).error()));
    got += *n;
    if (got < out.size()) break;  // the end of the device's data
  }
  out.resize(got);
  return out;
}

Result<size_t> CachedDeviceReader::read_uncached_at(uint64_t stream_offset, std::span<uint8_t> dst) const {
  size_t done = 0;
  while (done < dst.size()) {
    auto got = device_->read_at(base_offset_ + stream_offset + done, dst.subspan(done));
    if (!got) return unexpected(EngineError::platform("read failed: " + got.error().text()));
    const size_t n = std::min(*got, dst.size() - done);
    count_device_read(n);
    if (n == 0) break;
    done += n;
  }
  return done;
}

Result<CachedDeviceReader> open_device_reader(const std::string& path, uint64_t length,
                                              uint64_t base_offset) {
  KD_TRY_ASSIGN(auto dev, platform::open_block_device(path));
  return CachedDeviceReader(std::move(dev), length, base_offset);
}

}  // namespace kd
