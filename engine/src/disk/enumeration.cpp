#include "disk/enumeration.h"

#include "platform/device_access.h"

#include <algorithm>

#include "disk/volume_head.h"
#include "device/device_reader.h"
#include "disk/partitions.h"
#include "volume_open/file_system_table.h"

namespace kd {
namespace {

constexpr size_t kHeadBytes = 4096;

// The platform's bus, in the engine's bus list.
BusType bus_type_of(platform::BusType b) {
  switch (b) {
    case platform::BusType::Scsi: return BusType::Scsi;
    case platform::BusType::Sata: return BusType::Sata;
    case platform::BusType::Sas: return BusType::Sas;
    case platform::BusType::Usb: return BusType::Usb;
    case platform::BusType::Iscsi: return BusType::Iscsi;
    case platform::BusType::Sd: return BusType::Sd;
    case platform::BusType::Mmc: return BusType::Mmc;
    case platform::BusType::Nvme: return BusType::Nvme;
    case platform::BusType::Virtual: return BusType::Virtual;
    case platform::BusType::FileBackedVirtual: return BusType::FileBackedVirtual;
    case platform::BusType::Unknown: break;
  }
  return BusType::Unknown;
}

FileSystemKind kind_from_mount_type(const std::string& t) {
  if (t == "ext2" || t == "ext3" || t == "ext4") return FileSystemKind::Ext4;
  if (t == "ntfs" || t == "ntfs3") return FileSystemKind::Ntfs;
  if (t == "exfat") return FileSystemKind::ExFat;
  if (t == "vfat" || t == "msdos") return FileSystemKind::Fat32;
  if (t == "apfs") return FileSystemKind::Apfs;
  return FileSystemKind::Unknown;
}

bool has_option(const platform::MountFacts& m, std::string_view opt) {
  return std::find(m.options.begin(), m.options.end(), opt) != m.options.end();
}

// The first bytes of a volume, read through the device reader; empty when
// the device cannot be read (for example without the rights to).
std::vector<uint8_t> read_head(CachedDeviceReader& reader, uint64_t size) {
  auto bytes = reader.read_bytes_at(0, static_cast<size_t>(std::min<uint64_t>(size, kHeadBytes)));
  if (!bytes) return {};
  return std::move(*bytes);
}
std::vector<uint8_t> read_head(const std::string& node, uint64_t size, uint64_t base = 0) {
  auto reader = open_device_reader(node, size, base);
  if (!reader) return {};
  return read_head(*reader, size);
}

// Where a volume lies: the node to open, its first byte there, its size.
struct Placement {
  std::string volume_path;
  std::string node;
  uint64_t base_offset = 0;
  uint64_t size = 0;
};

// The file system udev's database names, for a volume this process cannot
// read itself (without the rights to, before the broker was asked).
FileSystemKind kind_from_udev(const platform::UdevFsFacts& f) {
  if (f.type == "ntfs") return FileSystemKind::Ntfs;
  if (f.type == "exfat") return FileSystemKind::ExFat;
  if (f.type == "vfat") return f.version == "FAT32" ? FileSystemKind::Fat32 : FileSystemKind::Fat16;
  if (f.type == "ext2" || f.type == "ext3" || f.type == "ext4") return FileSystemKind::Ext4;
  if (f.type == "apfs") return FileSystemKind::Apfs;
  return FileSystemKind::Unknown;
}

VolumeInfo make_volume(platform::Storage& storage, const platform::DiskFacts& disk,
                       const Placement& at, const std::vector<platform::MountFacts>& mounts,
                       const std::vector<uint8_t>& head, uint32_t disk_index,
                       const std::optional<platform::UdevFsFacts>& udev = std::nullopt) {
  VolumeInfo v;
  v.volume_path = at.volume_path;
  v.device_node = at.node;
  v.base_offset = at.base_offset;
  v.change_stamp = disk.change_stamp;
  const uint64_t device_size = at.size;
  v.device_size_bytes = device_size;
  v.disk_index = disk_index;
  VolumeHeadFacts facts = probe_volume_head(head);
  if (facts.filesystem == FileSystemKind::Unknown && !head.empty()) {
    // The first sector is no boot sector: the backup copy may still be.
    if (auto reader = open_device_reader(at.node, at.size, at.base_offset)) {
      if (auto backup = recognise_volume_backup(*reader)) {
        facts = volume_head_facts(backup->info);
        v.boot_sector_backup = true;
      }
    }
  }
  v.filesystem = facts.filesystem;
  v.serial_number = facts.serial_number;
  v.cluster_size = facts.cluster_size;
  std::string label = facts.label;
  if (head.empty() && udev) {
    v.filesystem = kind_from_udev(*udev);
    label = udev->label;
  }
  v.size_bytes = device_size;

  bool discard_mount = false;
  for (const auto& m : mounts) {
    if (m.mount_point == "/") v.is_in_use = true;
    if (has_option(m, "discard")) discard_mount = true;
  }
  if (!mounts.empty()) {
    const auto& m = mounts.front();
    v.drive_letter = m.mount_point;
    if (v.filesystem == FileSystemKind::Unknown) v.filesystem = kind_from_mount_type(m.fs_type);
    if (auto sp = storage.space(m.mount_point)) {
      v.size_bytes = sp->total_bytes;
      v.free_bytes = sp->free_bytes;
    } else {
      v.size_bytes = 0;
    }
    if (auto l = storage.mounted_label(m.mount_point); l && !l->empty()) label = *l;
  }
  v.label = label.empty() ? "Local Disk" : label;
  // TRIM: impossible without discard support; on when a mount discards
  // freed blocks; otherwise it cannot be told (a periodic trim may run).
  if (!disk.supports_discard) {
    v.trim_enabled = false;
  } else if (discard_mount) {
    v.trim_enabled = true;
  }
  return v;
}

std::optional<uint32_t> valid_physical_sector(uint32_t s) {
  if (s >= 512 && s <= 65536 && (s & (s - 1)) == 0) return s;
  return std::nullopt;
}

// The volumes of a disk that has no partition nodes: a file system on the
// whole disk, else the partitions of the table on it (read through the
// device reader; a disk attached without partition scanning), else none.
std::vector<VolumeInfo> unexposed_volumes(platform::Storage& storage, const platform::DiskFacts& f,
                                          uint32_t disk_index) {
  std::vector<VolumeInfo> out;
  auto reader = open_device_reader(f.node, f.size_bytes, 0);
  const auto head = reader ? read_head(*reader, f.size_bytes) : std::vector<uint8_t>{};
  const Placement whole{f.node, f.node, 0, f.size_bytes};
  if (probe_volume_head(head).filesystem != FileSystemKind::Unknown || !f.mounts.empty()) {
    out.push_back(make_volume(storage, f, whole, f.mounts, head, disk_index));
    return out;
  }
  if (head.empty() && f.udev_fs) {
    // Not readable by this process yet; udev saw a file system on the disk.
    out.push_back(make_volume(storage, f, whole, f.mounts, head, disk_index, f.udev_fs));
    return out;
  }
  if (!reader) return out;
  auto table = read_partition_table(*reader, f.size_bytes);
  if ((!table || table->empty()) && !head.empty() && recognise_volume_backup(*reader)) {
    // A file system on the whole disk whose first sector is damaged.
    out.push_back(make_volume(storage, f, whole, f.mounts, head, disk_index));
    return out;
  }
  if (!table) return out;  // unreadable: as a disk without a table
  for (const auto& p : *table) {
    // The table reader keeps only entries that end within the disk.
    const Placement at{table_volume_path(f.node, p.offset), f.node, p.offset, p.length};
    out.push_back(make_volume(storage, f, at, {}, read_head(f.node, p.length, p.offset), disk_index));
  }
  return out;
}

}  // namespace

std::string table_volume_path(std::string_view disk_node, uint64_t offset) {
  return std::string(disk_node) + "@" + std::to_string(offset);
}

Result<std::vector<DiskInfo>> list_physical_disks(platform::Storage& storage) {
  // The volumes' first bytes are a probe: never a reason to ask the user.
  const platform::QuietDeviceOpens quiet;
  const auto facts = storage.disks();
  const platform::Medium root = storage.medium_of_folder("/");
  uint32_t hardware = 0;
  for (const auto& f : facts) hardware += f.loop_number ? 0 : 1;
  std::vector<DiskInfo> out;
  for (const auto& f : facts) {
    DiskInfo d;
    d.index = f.loop_number ? hardware + *f.loop_number : static_cast<uint32_t>(out.size());
    d.device_path = f.node;
    const BusType bus = bus_type_of(f.bus);
    if (f.backing_file) {
      // A loop device is named by the file it shows ("card.img").
      std::string base = *f.backing_file;
      if (const size_t slash = base.find_last_of('/'); slash != std::string::npos) base.erase(0, slash + 1);
      d.model = base.empty() ? disk_model_text(f.vendor, f.product, bus) : base;
    } else {
      d.model = disk_model_text(f.vendor, f.product, bus);
    }
    d.size_bytes = f.size_bytes;
    if (f.removable) {
      d.media_type = MediaType::Removable;
    } else if (f.rotational) {
      d.media_type = *f.rotational ? MediaType::Hdd : MediaType::Ssd;
    }
    d.serial = f.serial;
    d.firmware = f.firmware;
    d.bus = bus;
    if (f.logical_sector_size) d.logical_sector_size = f.logical_sector_size;
    d.physical_sector_size = valid_physical_sector(f.physical_sector_size);
    for (const auto& e : root.extents) {
      if (e.root == "blk:" + f.name) d.is_system_disk = true;
    }

    if (!f.partitions.empty()) {
      for (const auto& p : f.partitions) {
        const Placement at{p.node, p.node, 0, p.size_bytes};
        d.volumes.push_back(
            make_volume(storage, f, at, p.mounts, read_head(p.node, p.size_bytes), d.index, p.udev_fs));
      }
    } else {
      d.volumes = unexposed_volumes(storage, f, d.index);
    }
    out.push_back(std::move(d));
  }
  if (out.empty()) return unexpected(EngineError::platform(std::string(kNoDisksText)));
  return out;
}

Result<std::vector<DiskInfo>> list_physical_disks() {
  return list_physical_disks(platform::system_storage());
}

const DiskInfo* find_disk(const std::vector<DiskInfo>& disks, std::string_view path) {
  for (const auto& d : disks) {
    if (ascii_caseless_eq(d.device_path, path)) return &d;
  }
  return nullptr;
}

}  // namespace kd
