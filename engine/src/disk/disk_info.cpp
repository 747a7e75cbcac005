/*
 * Turns the disk list's records into JSON and builds the texts shown in them. A list is serialised
 * from the outside in: disk_list_json() calls disk_info_json() for a disk, which calls
 * volume_info_json() for its volumes. The remaining functions are plain helpers for names, serial
 * numbers, model texts and comparison, and none keeps state.
 */
#include "disk/disk_info.h"

#include <array>
#include <cstdio>

namespace kd {

std::string_view media_type_name(MediaType m) {
  switch (m) {
    case MediaType::Hdd: return "Hdd";
    case MediaType::Ssd: return "Ssd";
    case MediaType::Removable: return "Removable";
    case MediaType::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string_view bus_type_name(BusType b) {
  // Indexed by the value of BusType, so the names must stay in the enumeration's order: Nvme is 16
  // and finds the seventeenth name. A value past the table gives "Unknown".
  static constexpr std::array<std::string_view, 20> kNames = {
      "Scsi", "Atapi", "Ata", "Ieee1394", "Ssa", "Fibre", "Usb", "Raid", "Iscsi", "Sas",
      "Sata", "Sd", "Mmc", "Virtual", "FileBackedVirtual", "Spaces", "Nvme", "Scm", "Ufs",
      "Unknown"};
  const auto i = static_cast<size_t>(b);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

namespace {

// Writes null for an absent value so that its key is still present; an optional bool holding false
// stays false, distinct from null.
template <class T>
OrderedJson opt(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

// The order of these assignments is the order of the keys in the output. device_node, base_offset,
// device_size_bytes and change_stamp are left out because they are internal to the engine.
OrderedJson volume_info_json(const VolumeInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["volume_path"] = v.volume_path;
  j["drive_letter"] = opt(v.drive_letter);
  j["label"] = v.label;
  j["filesystem"] = std::string(file_system_kind_name(v.filesystem));
  j["size_bytes"] = v.size_bytes;
  j["free_bytes"] = v.free_bytes;
  j["is_in_use"] = v.is_in_use;
  j["trim_enabled"] = opt(v.trim_enabled);
  j["disk_index"] = opt(v.disk_index);
  j["serial_number"] = opt(v.serial_number);
  j["cluster_size"] = opt(v.cluster_size);
  j["boot_sector_backup"] = v.boot_sector_backup;
  return j;
}

OrderedJson disk_info_json(const DiskInfo& d) {
  OrderedJson j = OrderedJson::object();
  j["device_path"] = d.device_path;
  j["index"] = d.index;
  j["model"] = d.model;
  j["size_bytes"] = d.size_bytes;
  j["media_type"] = std::string(media_type_name(d.media_type));
  j["is_system_disk"] = d.is_system_disk;
  OrderedJson vols = OrderedJson::array();
  for (const auto& v : d.volumes) vols.push_back(volume_info_json(v));
  j["volumes"] = std::move(vols);
  j["serial"] = opt(d.serial);
  j["firmware"] = opt(d.firmware);
  j["bus"] = std::string(bus_type_name(d.bus));
  j["logical_sector_size"] = opt(d.logical_sector_size);
  j["physical_sector_size"] = opt(d.physical_sector_size);
  return j;
}

std::string serialize_disk_info(const DiskInfo& d) { return json_dump(disk_info_json(d)); }

OrderedJson disk_list_json(const std::vector<DiskInfo>& disks) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& d : disks) arr.push_back(disk_info_json(d));
  return arr;
}

std::string serialize_disk_list(const std::vector<DiskInfo>& disks) {
  return json_dump(disk_list_json(disks));
}

std::optional<std::string> format_volume_serial(uint32_t serial) {
  if (serial == 0) return std::nullopt;
  char buf[16];
  // Both halves are padded with zeros, so 0x12 becomes "0000-0012"; the text takes 10 bytes with
  // its terminator.
  std::snprintf(buf, sizeof buf, "%04X-%04X", serial >> 16, serial & 0xFFFFu);
  return std::string(buf);
}

std::string disk_model_text(const std::optional<std::string>& vendor,
                            const std::optional<std::string>& product) {
  // What counts is whether a value is present, not whether its text is empty.
  if (vendor && product) return *vendor + " " + *product;
  if (vendor) return *vendor;
  if (product) return *product;
  return "Unknown Disk";
}

std::string disk_model_text(const std::optional<std::string>& vendor,
                            const std::optional<std::string>& product, BusType bus) {
  // FileBackedVirtual does not match here, so a loop device without a model becomes "Unknown
  // Disk".
  if (!vendor && !product && bus == BusType::Virtual) return "Virtual disk";
  return disk_model_text(vendor, product);
}

bool ascii_caseless_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Unsigned bytes keep those from 0x80 up out of the A-Z range, so UTF-8 letters outside ASCII
    // must match exactly, whatever the locale.
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace kd
