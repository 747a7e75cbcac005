#include "forensics/source_chunks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kd::forensics {
namespace {

constexpr const char* kEndOfDevice = "end of device";

// The display text of a failed device read, as the cached reader words it.
std::string read_failure_text(const IoError& e) {
  return EngineError::platform("read failed: " + e.text()).text();
}

void note_range(std::vector<UnreadableRange>& ranges, uint64_t offset, uint64_t length, std::string error) {
  if (!ranges.empty()) {
    UnreadableRange& last = ranges.back();
    if (last.offset + last.length == offset && last.error == error) {
      last.length += length;
      return;
    }
  }
  ranges.push_back({offset, length, std::move(error)});
}

}  // namespace

bool is_vanished_device_error(const IoError& e) {
  return e.kind == IoKind::Os && (e.os_code == ENODEV || e.os_code == ENXIO || e.os_code == ENOMEDIUM);
}

IoResult<size_t> WatchedDevice::watch(uint64_t offset, IoResult<size_t> r) {
  if (!r && is_vanished_device_error(r.error()) && !watch_->vanished) {
    watch_->vanished = true;
    watch_->offset = offset;
    watch_->error = r.error();
  }
  return r;
}

IoResult<size_t> WatchedDevice::read_at(uint64_t offset, std::span<uint8_t> buf) {
  return watch(offset, inner_->read_at(offset, buf));
}

IoResult<size_t> WatchedDevice::read_direct_at(uint64_t offset, std::span<uint8_t> buf) {
  return watch(offset, inner_->read_direct_at(offset, buf));
}

SourceChunkReader::SourceChunkReader(CachedDeviceReader& reader, std::shared_ptr<DeviceWatch> watch)
    : reader_(reader), watch_(std::move(watch)) {
  const uint32_t s = reader_.device().logical_sector_size();
  // A power of two from 512 up to the cache block; anything else reads as 512.
  if (s >= 512 && s <= CachedDeviceReader::kBlockSize && (s & (s - 1)) == 0) sector_ = s;
}

std::string SourceChunkReader::gone_text() const {
  return "the source device is gone (read at device offset " + std::to_string(watch_->offset) +
         " failed: " + watch_->error.text() + ")";
}

Expected<void, std::string> SourceChunkReader::read_chunk(uint64_t pos, std::span<uint8_t> buf,
                                                          std::vector<UnreadableRange>& ranges) {
  const uint64_t abs0 = reader_.base_offset() + pos;
  // The whole chunk in one read, straight from the device into the chunk
  // (the block cache is for the small reads of metadata).  Where it fails
  // or comes back short, the rest is read again one sector at a time, so no
  // sector is read more than twice.
  auto n = reader_.device().read_at(abs0, buf);
  if (n) charge_read_rate_meter(*n);
  if (watch_->vanished) return unexpected(gone_text());
  if (n && *n >= buf.size()) return {};
  // The bytes before a short read's end are the device's; the sector it
  // ends in is read again.
  size_t good = 0;
  if (n && *n > 0) {
    const uint64_t end = abs0 + *n;
    const uint64_t sector_start = end - end % sector_;
    good = sector_start > abs0 ? static_cast<size_t>(sector_start - abs0) : 0;
  }
  retry_by_sector(abs0 + good, buf.subspan(good), ranges);
  if (watch_->vanished) return unexpected(gone_text());
  return {};
}

void SourceChunkReader::retry_by_sector(uint64_t abs_start, std::span<uint8_t> dst,
                                        std::vector<UnreadableRange>& ranges) {
  const uint64_t base = reader_.base_offset();
  size_t at = 0;
  while (at < dst.size()) {
    const uint64_t abs = abs_start + at;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(dst.size() - at, sector_ - abs % sector_));
    std::span<uint8_t> piece = dst.subspan(at, len);
    auto n = read_sector(abs, piece);
    if (n) charge_read_rate_meter(*n);
    if (!n || *n < len) {
      if (!n && is_vanished_device_error(n.error())) return;
      std::memset(piece.data(), 0, len);
      note_range(ranges, abs - base, len, n ? std::string(kEndOfDevice) : read_failure_text(n.error()));
    }
    at += len;
  }
}

// One sector's piece [abs, abs + piece.size()), inside one sector: read
// whole and aligned with direct I/O, the piece copied out.  Gives the bytes
// of the piece that the device has (fewer only at its end).
IoResult<size_t> SourceChunkReader::read_sector(uint64_t abs, std::span<uint8_t> piece) {
  if (direct_ok_ && !bounce_) {
    void* p = nullptr;
    if (::posix_memalign(&p, 4096, sector_) == 0) bounce_ = {static_cast<uint8_t*>(p), &std::free};
    else direct_ok_ = false;
  }
  if (direct_ok_) {
    const uint64_t start = abs - abs % sector_;
    const size_t within = static_cast<size_t>(abs - start);
    auto n = reader_.device().read_direct_at(start, std::span<uint8_t>(bounce_.get(), sector_));
    if (n) {
      const size_t have = *n > within ? std::min(*n - within, piece.size()) : 0;
      std::memcpy(piece.data(), bounce_.get() + within, have);
      return have;
    }
    if (!platform::direct_io_refused(n.error())) return n;
    direct_ok_ = false;
    direct_refusal_ = n.error().text();
  }
  return reader_.device().read_at(abs, piece);
}

}  // namespace kd::forensics
