// Crafted disk contents through the partition-table reader (MBR with its
// extended chain, GPT) and the lost-volume sweep: no crash, no unbounded
// allocation, no hang.  The first byte picks the disk size the reader is told:
// the bytes' own length, or more than the bytes hold (tables that point past
// the data, a size that is not a multiple of 512).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "device/device_reader.h"
#include "disk/lost_volumes.h"
#include "disk/partitions.h"
#include "platform/block_device.h"

namespace {

class BytesDevice final : public kd::platform::BlockDevice {
 public:
  explicit BytesDevice(const std::vector<uint8_t>& b) : bytes_(b) {}
  kd::IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    if (offset >= bytes_.size()) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes_.size() - offset));
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
  }
  kd::IoResult<uint64_t> size() override { return static_cast<uint64_t>(bytes_.size()); }
  uint32_t logical_sector_size() override { return 512; }

 private:
  const std::vector<uint8_t>& bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool fast = [] {
    kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
    return true;
  }();
  (void)fast;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::vector<uint8_t> disk(data + 1, data + size);
  uint64_t disk_size = disk.size();
  if (mode == 0xFF) {
    disk_size += uint64_t{1} << 30;  // far past the bytes: windows that read nothing
  } else if (mode & 1) {
    disk_size += uint64_t{mode} << 12;  // up to 1 MiB more than it holds
  }
  if (mode & 2) disk_size += 1 + mode % 511;        // not a multiple of 512
  {
    kd::CachedDeviceReader r(std::make_unique<BytesDevice>(disk), disk_size, 0);
    (void)kd::read_partition_table(r, disk_size);
  }
  {
    kd::CachedDeviceReader r(std::make_unique<BytesDevice>(disk), disk_size, 0);
    (void)kd::find_lost_volumes_on(r, disk_size);
  }
  return 0;
}
