// The records of the disk list: one physical disk with the volumes on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system_kind.h"
#include "common/json_text.h"

namespace kd {

enum class MediaType : uint8_t { Hdd, Ssd, Removable, Unknown };

// How a disk is attached.  The order is fixed (it follows the storage bus
// numbering the page knows); FileBackedVirtual is a loop device over a file.
enum class BusType : uint8_t {
  Scsi, Atapi, Ata, Ieee1394, Ssa, Fibre, Usb, Raid, Iscsi, Sas, Sata, Sd, Mmc,
  Virtual, FileBackedVirtual, Spaces, Nvme, Scm, Ufs, Unknown,
};

std::string_view media_type_name(MediaType m);
std::string_view bus_type_name(BusType b);

struct VolumeInfo {
  std::string volume_path;                  // the device node, e.g. /dev/sdb1
  std::optional<std::string> drive_letter;  // the mount point, when mounted
  std::string label;                        // "Local Disk" when the volume has none
  FileSystemKind filesystem = FileSystemKind::Unknown;  // never Fat12: the list shows FAT12 as Fat16
  uint64_t size_bytes = 0;  // the file system's total when mounted, else the device size
  uint64_t free_bytes = 0;  // free bytes for the caller when mounted, else 0
  bool is_in_use = false;   // the volume mounted at "/"
  std::optional<bool> trim_enabled;
  std::optional<uint32_t> disk_index;
  std::optional<std::string> serial_number;  // "1A2B-3C4D"
  std::optional<uint32_t> cluster_size;
  // The first sector is not a valid boot sector: the file system was
  // recognised by the backup copy of its boot sector, which every reader of
  // the volume uses the same way.
  bool boot_sector_backup = false;

  // Not part of the page's record: where the volume is read.  The device
  // node to open (the volume's own node, or for a partition the kernel does
  // not expose, its disk's node), the volume's first byte on it, and the
  // size of the partition or device, over which the volume is read (the file
  // system may be smaller than its partition).
  std::string device_node;
  uint64_t base_offset = 0;
  uint64_t device_size_bytes = 0;
  // Changes whenever the volume's bytes may have changed; empty when that
  // cannot be told (see platform::DiskFacts).
  std::string change_stamp;
};

struct DiskInfo {
  std::string device_path;  // the disk's device node, e.g. /dev/sdb
  // Hardware disks are numbered 0, 1, ... in list order; a loop device gets
  // the number of hardware disks plus its loop number, so it keeps its index
  // while other loop devices come and go.
  uint32_t index = 0;
  std::string model;
  uint64_t size_bytes = 0;
  MediaType media_type = MediaType::Unknown;
  bool is_system_disk = false;  // holds the file system mounted at "/"
  std::vector<VolumeInfo> volumes;
  std::optional<std::string> serial;
  std::optional<std::string> firmware;
  BusType bus = BusType::Unknown;
  std::optional<uint32_t> logical_sector_size;
  std::optional<uint32_t> physical_sector_size;
};

// The page's JSON objects, keys in their fixed order; absent values are null.
OrderedJson volume_info_json(const VolumeInfo& v);
OrderedJson disk_info_json(const DiskInfo& d);
std::string serialize_disk_info(const DiskInfo& d);
// The list_disks answer: a JSON array of disk objects.
OrderedJson disk_list_json(const std::vector<DiskInfo>& disks);
std::string serialize_disk_list(const std::vector<DiskInfo>& disks);

// A 32-bit volume serial number as "1A2B-3C4D"; nothing for 0.
std::optional<std::string> format_volume_serial(uint32_t serial);

// The model text: vendor and product joined by one blank, one of them, or
// "Unknown Disk".
std::string disk_model_text(const std::optional<std::string>& vendor,
                            const std::optional<std::string>& product);
// The model text of a disk by its bus: a virtual disk that names no model is
// "Virtual disk"; otherwise as above.
std::string disk_model_text(const std::optional<std::string>& vendor,
                            const std::optional<std::string>& product, BusType bus);

// ASCII case-insensitive equality (A-Z equal a-z, every other byte exact).
bool ascii_caseless_eq(std::string_view a, std::string_view b);

}  // namespace kd
