#include "forensics/source_reads.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device/device_reader.h"

namespace kd::forensics {

bool is_vanished_device_error(const IoError& e) {
  return e.kind == IoKind::Os && (e.os_code == ENODEV || e.os_code == ENXIO || e.os_code == ENOMEDIUM);
}

std::string read_failure_text(const IoError& e) { return EngineError::platform("read failed: " + e.text()).text(); }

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

SourceReads::SourceReads(std::unique_ptr<platform::BlockDevice> device, std::shared_ptr<DeviceWatch> watch,
                         uint64_t base_offset, uint64_t length)
    : device_(std::move(device)), watch_(std::move(watch)), base_(base_offset), length_(length) {
  const uint32_t s = device_->logical_sector_size();
  if (s >= 512 && s <= 65'536 && (s & (s - 1)) == 0) sector_ = s;
  if (base_ % sector_ != 0) {
    direct_ = false;
    direct_refusal_ = "the source does not start on a " + std::to_string(sector_) + "-byte sector boundary";
  }
  void* p = nullptr;
  if (::posix_memalign(&p, 4096, sector_) == 0) bounce_ = {static_cast<uint8_t*>(p), &std::free};
}

std::string SourceReads::gone_text() const {
  return "the source device is gone (read at device offset " + std::to_string(watch_->offset) +
         " failed: " + watch_->error.text() + ")";
}

IoResult<size_t> SourceReads::device_read(uint64_t abs, std::span<uint8_t> buf) {
  if (direct_) {
    auto n = device_->read_direct_at(abs, buf);
    if (n || !platform::direct_io_refused(n.error())) return n;
    direct_ = false;
    direct_refusal_ = n.error().text();
  }
  return device_->read_at(abs, buf);
}

IoResult<size_t> SourceReads::read(uint64_t pos, std::span<uint8_t> buf, size_t room) {
  if (buf.empty()) return size_t{0};
  size_t ask = buf.size();
  // A direct read covers whole sectors: the source's last one is read whole
  // into the spare room when there is room for it, else through the cache.
  const size_t whole = static_cast<size_t>((ask + sector_ - 1) / sector_ * sector_);
  const bool whole_sectors = whole == ask || whole <= room;
  std::span<uint8_t> target(buf.data(), whole_sectors ? whole : ask);
  IoResult<size_t> n = (whole_sectors || !direct_) ? device_read(base_ + pos, target)
                                                   : device_->read_at(base_ + pos, target);
  if (n) charge_read_rate_meter(*n);
  if (!n) return n;
  return std::min(*n, ask);
}

IoResult<size_t> SourceReads::read_sector(uint64_t pos, std::span<uint8_t> dst) {
  if (!bounce_) return read(pos, dst, dst.size());
  const size_t len = static_cast<size_t>(std::min<uint64_t>({dst.size(), sector_, length_ - pos}));
  auto n = read(pos, std::span<uint8_t>(bounce_.get(), len), sector_);
  if (!n) return n;
  std::memcpy(dst.data(), bounce_.get(), *n);
  return *n;
}

}  // namespace kd::forensics
