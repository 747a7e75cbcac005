// A small fake machine for storage tests: a sysfs "block" tree with the
// links real kernels make, a device folder whose nodes are image files, and
// a mount table.  Hand it to platform::make_storage through roots().
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/storage.h"

namespace kd::testing {

class FakeStorageTree {
 public:
  // Everything lives under root (which must exist).
  explicit FakeStorageTree(std::filesystem::path root);

  platform::SystemRoots roots() const;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path node(const std::string& name) const { return root_ / "dev" / name; }

  struct Disk {
    std::string name;          // "sda"
    std::string device_dir;    // the hardware folder under sys/devices, e.g. "pci0000:00/.../0:0:0:0"
    std::string dev;           // "8:0"
    uint64_t size_bytes = 0;
    std::map<std::string, std::string> device_attrs;  // files in the hardware folder
    std::map<std::string, std::string> block_attrs;   // files in the block folder (removable, queue/rotational, ...)
    std::vector<uint8_t> head;  // the first bytes of its device node
  };
  void add_disk(const Disk& d);

  void add_partition(const std::string& disk, const std::string& name, uint32_t number,
                     uint64_t start_bytes, uint64_t size_bytes, const std::string& dev,
                     const std::vector<uint8_t>& head = {});
  // A loop device (in sys/devices/virtual/block) over a backing file.
  void add_loop(const std::string& name, const std::string& dev, uint64_t size_bytes,
                const std::filesystem::path& backing_file, const std::vector<uint8_t>& head = {});
  // A device-mapper device over the named slaves.
  void add_mapped(const std::string& name, const std::string& dev, uint64_t size_bytes,
                  const std::vector<std::string>& slaves);
  // A virtual block device without a hardware folder (zram, an unused loop).
  void add_virtual(const std::string& name, const std::string& dev, uint64_t size_bytes);

  // One mount-table line.  mount_point is created as a folder when it lies
  // under root.
  void add_mount(const std::string& dev, const std::string& mount_point, const std::string& fs_type,
                 const std::string& source, const std::string& options = "rw,relatime",
                 const std::string& fs_root = "/");

 private:
  void write(const std::filesystem::path& p, const std::string& text);
  void write_node(const std::string& name, const std::vector<uint8_t>& head, uint64_t size);
  std::filesystem::path block_dir(const std::string& name) const;

  std::filesystem::path root_;
  std::map<std::string, std::filesystem::path> dirs_;  // name -> its sysfs folder
  std::string mountinfo_;
  int next_mount_id_ = 20;
};

}  // namespace kd::testing
