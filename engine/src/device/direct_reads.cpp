/*
 * Both read calls end in read_at, which turns a source position into a device offset and picks the
 * path: direct when direct_fits allows it, else read_plain. A refusal, found at construction or by
 * a read, turns direct reads off for the object's lifetime. The read that meets one is repeated at
 * once as a plain read, so its caller sees no error from the refusal.
 */
#include "device/direct_reads.h"

#include <algorithm>
#include <new>

#include "device/device_reader.h"

namespace kd {

void AlignedBuffer::Free::operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t{kDirectAlignment}); }

AlignedBuffer::AlignedBuffer(size_t bytes) {
  // The upper bound keeps the rounding below from wrapping; 5000 bytes become 8192.
  if (bytes == 0 || bytes > SIZE_MAX - kDirectAlignment) return;
  const size_t size = (bytes + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
  auto* p = static_cast<uint8_t*>(::operator new(size, std::align_val_t{kDirectAlignment}, std::nothrow));
  if (!p) return;
  bytes_.reset(p);
  size_ = size;
}

DirectReads::DirectReads(platform::BlockDevice& device, uint64_t base_offset, uint64_t length)
    : device_(device), base_(base_offset), length_(length) {
  const uint32_t s = device_.logical_sector_size();
  if (s >= 512 && s <= 65'536 && (s & (s - 1)) == 0) sector_ = s;
  if (base_ % sector_ != 0) {
    refuse("the source does not start on a " + std::to_string(sector_) + "-byte sector boundary");
  }
}

DirectReads::DirectReads(const CachedDeviceReader& reader)
    : DirectReads(reader.device(), reader.base_offset(), reader.length()) {}

void DirectReads::refuse(std::string why) const {
  std::lock_guard lock(refusal_mu_);
  // The first reason stays when several threads are refused at once.
  if (!direct_.load(std::memory_order_relaxed)) return;
  refusal_ = std::move(why);
  direct_.store(false, std::memory_order_relaxed);
}

std::string DirectReads::direct_refusal() const {
  std::lock_guard lock(refusal_mu_);
  return refusal_;
}

bool DirectReads::direct_fits(uint64_t abs, std::span<const uint8_t> buf) const {
  return reinterpret_cast<uintptr_t>(buf.data()) % kDirectAlignment == 0 && abs % sector_ == 0 &&
         buf.size() % sector_ == 0;
}

IoResult<size_t> DirectReads::read_plain(uint64_t abs, std::span<uint8_t> buf) const {
  auto got = device_.read_at(abs, buf);
  if (!got) return got;
  const size_t n = std::min(*got, buf.size());
  plain_bytes_.fetch_add(n, std::memory_order_relaxed);
  if (n > 0) charge_read_rate_meter(n);
  return n;
}

IoResult<size_t> DirectReads::read_at(uint64_t pos, std::span<uint8_t> buf) const {
  if (buf.empty()) return size_t{0};
  // The second test keeps base_ + pos from wrapping.
  if (static_cast<int64_t>(pos) < 0 || pos > UINT64_MAX - base_) {
    return unexpected(IoError::custom(IoKind::InvalidInput, "negative seek position"));
  }
  const uint64_t abs = base_ + pos;
  if (direct() && direct_fits(abs, buf)) {
    auto got = device_.read_direct_at(abs, buf);
    if (got) {
      const size_t n = std::min(*got, buf.size());
      direct_bytes_.fetch_add(n, std::memory_order_relaxed);
      if (n > 0) charge_read_rate_meter(n);
      return n;
    }
    // Other errors, such as a bad sector, go to the caller and leave direct reads on.
    if (!platform::direct_io_refused(got.error())) return got;
    refuse(got.error().text());
  }
  return read_plain(abs, buf);
}

IoResult<size_t> DirectReads::read(uint64_t pos, std::span<uint8_t> buf, size_t room) const {
  if (buf.empty()) return size_t{0};
  const size_t ask = buf.size();
  // With 512-byte sectors, an ask of 724 gives 1024, read whole if room is at least 1024.
  const size_t whole = (ask + sector_ - 1) / sector_ * sector_;
  if (whole == ask || whole > std::max(room, ask)) return read_at(pos, buf);
  auto got = read_at(pos, std::span<uint8_t>(buf.data(), whole));
  if (!got) return got;
  // Bytes past the ask land in buf's spare room and count in direct_bytes_, but are not reported.
  return std::min(*got, ask);
}

}  // namespace kd
