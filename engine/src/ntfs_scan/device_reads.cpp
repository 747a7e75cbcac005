/*
 * Shifts each read by the base offset and tries direct I/O when everything is aligned, else reads
 * plainly.
 */
#include "ntfs_scan/device_reads.h"

#include <algorithm>

namespace kd {

namespace {

size_t charged(size_t n) {
  if (n > 0) charge_read_rate_meter(n);
  return n;
}

}  // namespace

IoResult<size_t> DeviceReads::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t at = base_ + offset;
  if (!direct_refused_ && reinterpret_cast<uintptr_t>(buf.data()) % kAlignment == 0 && at % kAlignment == 0 &&
      buf.size() % kAlignment == 0) {
    auto got = device_.read_direct_at(at, buf);
    if (got) return charged(std::min(*got, buf.size()));
    // Only a refusal falls through to the plain read. The flag belongs to the caller, so other
    // readers sharing it skip the attempt too.
    if (!platform::direct_io_refused(got.error())) return unexpected(std::move(got).error());
    direct_refused_ = true;
  }
  auto got = device_.read_at(at, buf);
  if (!got) return unexpected(std::move(got).error());
  return charged(std::min(*got, buf.size()));
}


}  // namespace kd
