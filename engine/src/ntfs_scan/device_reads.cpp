#include "ntfs_scan/device_reads.h"

#include <algorithm>

namespace kd {

IoResult<size_t> DeviceReads::read(std::span<uint8_t> buf) {
  const uint64_t at = base_ + pos_;
  if (!direct_refused_ && reinterpret_cast<uintptr_t>(buf.data()) % kAlignment == 0 && at % kAlignment == 0 &&
      buf.size() % kAlignment == 0) {
    auto got = device_.read_direct_at(at, buf);
    if (got) return advance(std::min(*got, buf.size()));
    if (!platform::direct_io_refused(got.error())) return unexpected(std::move(got).error());
    direct_refused_ = true;
  }
  auto got = device_.read_at(at, buf);
  if (!got) return unexpected(std::move(got).error());
  return advance(std::min(*got, buf.size()));
}

size_t DeviceReads::advance(size_t n) {
  if (n > 0) charge_read_rate_meter(n);
  pos_ += n;
  return n;
}

}  // namespace kd
