// A disk image attached read-only as a loop device with its partitions, for
// tests that need a real block device; detached (and anything mounted from
// it unmounted) when the guard goes away, also when the test fails.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kd::testing {

class LoopDevice {
 public:
  // Attaches with `losetup -f --show -r -P`; the kernel here may have no
  // partition-table parsers, so the partitions are also added with partx.
  // Without partition nodes (add_partitions false) the device shows its
  // table only in its bytes, as an image attached without partition scanning.
  explicit LoopDevice(const std::filesystem::path& image, bool add_partitions = true);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& node() const { return node_; }  // "/dev/loop3"
  std::string name() const;                            // "loop3"
  // "/dev/loop3p1"
  std::string partition(int n) const { return node_ + "p" + std::to_string(n); }

  // Mounts a FUSE file system read-only (e.g. "ntfs-3g -o ro"); unmounted
  // before the device is detached.  Gives an empty text or the failure.
  std::string mount(const std::string& command_prefix, const std::string& device,
                    const std::filesystem::path& mount_point);

 private:
  std::string node_;
  std::string error_;
  bool partitions_ = false;
  std::vector<std::filesystem::path> mounts_;
};

}  // namespace kd::testing
