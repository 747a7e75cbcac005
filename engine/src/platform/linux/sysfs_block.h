// The block devices as sysfs describes them (the "block" folder of sysfs):
// disks, their partitions, loop devices and mapped devices with their slaves.
// No udev: everything comes from sysfs attributes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/mount_table.h"
#include "platform/storage.h"

namespace kd::platform::linux_storage {

struct BlockNode {
  std::string name;
  DeviceNumber dev;
  bool has_dev = false;
  bool is_partition = false;
  std::string parent;  // the disk of a partition
  uint32_t partition_number = 0;
  uint64_t start_bytes = 0;  // partitions
  uint64_t size_bytes = 0;
  std::vector<std::string> slaves;  // mapped devices (dm, md): the devices below
  std::optional<std::filesystem::path> loop_backing_file;
  uint64_t loop_offset = 0;
  bool has_device_link = false;
  bool hidden = false;
  std::filesystem::path dir;       // its sysfs folder
  std::string device_path_in_sysfs;  // the resolved folder, relative to the sysfs root
};

// Reads the attributes of one text file of sysfs, trimmed; nothing when absent.
std::optional<std::string> read_sysfs_text(const std::filesystem::path& p);

class BlockTree {
 public:
  // Loads every block device under sysfs/block (and the partitions inside).
  static BlockTree load(const std::filesystem::path& sysfs_root);

  const BlockNode* find(const std::string& name) const;
  const BlockNode* find(DeviceNumber dev) const;
  const std::map<std::string, BlockNode>& nodes() const { return nodes_; }
  // Partitions of a disk, by partition number.
  std::vector<const BlockNode*> partitions_of(const std::string& disk) const;

 private:
  std::map<std::string, BlockNode> nodes_;
};

// The bus a disk hangs on, from its resolved sysfs folder and its name.
BusType bus_from_sysfs_path(const std::string& relative_path, const std::string& name,
                            const std::optional<std::string>& mmc_type);

}  // namespace kd::platform::linux_storage
