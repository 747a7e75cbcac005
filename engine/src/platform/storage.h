// The narrow platform interface to the machine's storage: the disks and their
// partitions, the mount table, free space, where a folder's bytes physically
// land, whether block devices can be read, and the two health queries.
// One implementation per OS (Linux: sysfs, /dev, the mount table, ioctls).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"

namespace kd::platform {

// The folders and files the Linux implementation reads.  Production uses the
// real ones; tests build a small tree whose device nodes are image files.
struct SystemRoots {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path dev = "/dev";
  std::filesystem::path mount_table = "/proc/self/mountinfo";
  // udev's database: what blkid found on each device, readable without the
  // rights to open the device.
  std::filesystem::path udev_data = "/run/udev/data";
};

// What udev's database records of the file system on a device (from its
// blkid probe): the type ("vfat", "ntfs", "exfat"...), its version ("FAT32")
// and its label; empty where it records none.
struct UdevFsFacts {
  std::string type;
  std::string version;
  std::string label;
};

// How a disk is attached, as far as this system can tell: the buses sysfs
// shows.  FileBackedVirtual is a loop device over a file.  The engine maps
// these onto its own bus list (disk/disk_info.h).
enum class BusType : uint8_t {
  Scsi, Sata, Sas, Usb, Iscsi, Sd, Mmc, Nvme, Virtual, FileBackedVirtual, Unknown,
};

struct MountFacts {
  std::string mount_point;
  std::string fs_type;
  std::string source;
  std::vector<std::string> options;  // the mount's and the file system's options
};

struct PartitionFacts {
  std::string name;  // "sdb1"
  std::string node;  // "/dev/sdb1"
  uint32_t number = 0;
  uint64_t start_bytes = 0;
  uint64_t size_bytes = 0;
  std::vector<MountFacts> mounts;  // in mount-table order
  std::optional<UdevFsFacts> udev_fs;
};

struct DiskFacts {
  std::string name;  // "sdb"
  std::string node;  // "/dev/sdb"
  uint64_t size_bytes = 0;
  std::optional<std::string> vendor;
  std::optional<std::string> product;
  std::optional<std::string> serial;
  std::optional<std::string> firmware;
  BusType bus = BusType::Unknown;
  bool removable = false;
  std::optional<bool> rotational;
  uint32_t logical_sector_size = 0;
  uint32_t physical_sector_size = 0;
  bool supports_discard = false;
  std::vector<PartitionFacts> partitions;  // by partition number
  std::vector<MountFacts> mounts;          // mounts of the whole disk
  std::optional<UdevFsFacts> udev_fs;      // a file system on the whole disk
  // Loop devices: their number ("loop7" is 7) and the file they show (as
  // the kernel names it).  Their removable and rotational facts are those of
  // the disk holding that file, absent when it cannot be told.
  std::optional<uint32_t> loop_number;
  std::optional<std::string> backing_file;
  // Changes whenever the disk's bytes may have changed (its counts of
  // sectors written and discarded; a loop device's file's modification
  // time); empty when that cannot be told.
  std::string change_stamp;
};

struct SpaceFacts {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;  // available to the caller
};

// Where bytes physically live: a byte range of a root medium, which is a
// whole block device ("blk:sdb") or a file holding a disk image
// ("file:DEV:INO").  Two mediums share bytes when two extents of the same
// root overlap.
struct MediumExtent {
  std::string root;
  uint64_t begin = 0;
  uint64_t end = 0;  // exclusive
};
struct Medium {
  bool known = false;  // false: it could not be decided
  std::vector<MediumExtent> extents;
};

// True when some extent of a meets one of b.
bool mediums_overlap(const Medium& a, const Medium& b);

struct HealthFailure {
  bool access_denied = false;  // the system refused for want of rights
  std::string detail;          // e.g. "open: os error 13", "ata smart: os error 25"
};

struct AtaSmartReply {
  std::vector<uint8_t> data;  // the 512-byte SMART data block
  uint8_t status = 0;         // the ATA status register after the command
};

class Storage {
 public:
  virtual ~Storage() = default;

  // The disks, in a stable order: hardware disks by name, then loop devices
  // by number.  Every hardware disk, and every loop device that has a
  // backing file (bus FileBackedVirtual) except those showing a squashfs
  // image (the package system's read-only images: nothing to scan there).
  virtual std::vector<DiskFacts> disks() = 0;
  // Total and free space of a mounted file system.
  virtual std::optional<SpaceFacts> space(const std::string& mount_point) = 0;
  // The label a mounted file system reports, when it can say.
  virtual std::optional<std::string> mounted_label(const std::string& mount_point) = 0;
  // Where the bytes of a device node lie.
  virtual Medium medium_of_device(const std::string& node) = 0;
  // Where bytes written into a folder would land: the nearest existing folder
  // of the path, its mount, that mount's source device, down to the disks.
  virtual Medium medium_of_folder(const std::string& path) = 0;
  // Whether this process can open the disks for reading.
  virtual bool can_read_block_devices() = 0;
  // ATA SMART READ DATA and the NVMe SMART / health log page.
  virtual Expected<AtaSmartReply, HealthFailure> ata_smart_read(const std::string& node) = 0;
  virtual Expected<std::vector<uint8_t>, HealthFailure> nvme_health_log(
      const std::string& node) = 0;
};

// While one lives on a thread, the storage that thread asks reads the block
// devices (sysfs) and the mount table once and answers the rest of its
// questions from that reading: a command's checks ask several in a row (the
// volume, its device's medium, the destination's), and each reading costs
// milliseconds.  For checks made together only: what changes meanwhile is
// not seen.  Scopes may nest (the inner one reads afresh).
class StorageReading {
 public:
  StorageReading();
  ~StorageReading();
  StorageReading(const StorageReading&) = delete;
  StorageReading& operator=(const StorageReading&) = delete;

  struct Held;  // what the implementation read, for the first storage asked
  static StorageReading* current();
  Held& held() { return *held_; }

 private:
  std::unique_ptr<Held> held_;
  StorageReading* outer_;
};

// The storage of this machine, with the real roots.
Storage& system_storage();
// The storage seen through other roots (tests).
std::unique_ptr<Storage> make_storage(SystemRoots roots);

}  // namespace kd::platform
