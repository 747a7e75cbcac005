#include "forensics/source_reads.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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
    : device_(std::move(device)), watch_(std::move(watch)), reads_(*device_, base_offset, length),
      bounce_(reads_.sector()) {}

EngineError SourceReads::gone() const {
  return EngineError("the source device is gone (read at device offset " + std::to_string(watch_->offset) +
                         " failed: " + watch_->error.text() + ")",
                     watch_->error.code());
}

IoResult<size_t> SourceReads::read_sector(uint64_t pos, std::span<uint8_t> dst) {
  if (bounce_.empty()) return read(pos, dst, dst.size());
  const size_t len = static_cast<size_t>(std::min<uint64_t>({dst.size(), sector(), length() - pos}));
  auto n = read(pos, std::span<uint8_t>(bounce_.data(), len), sector());
  if (!n) return n;
  std::memcpy(dst.data(), bounce_.data(), *n);
  return *n;
}

}  // namespace kd::forensics
