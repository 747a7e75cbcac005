#include "volume_usage/volume_usage.h"

#include <map>
#include <mutex>

#include "device/device_reader.h"
#include "volume_open/open_file_system.h"

namespace kd {

VolumeUsage read_volume_usage(const ByteReader& volume, FileSystemKind kind) {
  const FileSystemType* type = file_system_type(kind);
  if (type == nullptr) return {};
  auto fs = open_file_system_as(*type, volume);
  if (!fs) return {};
  return (*fs)->usage();
}

namespace {

// What was read of each unmounted volume, kept while its disk shows no
// write: a disk list asked for again and again (a page that follows disks
// coming and going) reads each bitmap once, not at every call.
class UsageCache {
 public:
  std::optional<VolumeUsage> find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, const VolumeUsage& u) {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() >= 256) entries_.clear();
    entries_[key] = u;
  }

 private:
  std::mutex mu_;
  std::map<std::string, VolumeUsage> entries_;
};

UsageCache& usage_cache() {
  static UsageCache c;
  return c;
}

}  // namespace

void fill_unmounted_volume_usage(DiskInfo& disk) {
  for (auto& v : disk.volumes) {
    if (v.drive_letter) continue;  // mounted: the file system's own figures
    const FileSystemType* type = file_system_type(v.filesystem);
    if (type == nullptr || !type->open) continue;
    const std::string node = v.device_node.empty() ? v.volume_path : v.device_node;
    const std::string key = v.change_stamp.empty()
                                ? std::string()
                                : node + "|" + std::to_string(v.base_offset) + "|" + std::to_string(v.device_size_bytes) +
                                      "|" + std::string(file_system_kind_name(v.filesystem)) + "|" + v.change_stamp;
    std::optional<VolumeUsage> cached;
    if (!key.empty()) cached = usage_cache().find(key);
    VolumeUsage u;
    if (cached) {
      u = *cached;
    } else {
      auto reader = open_device_reader(node, v.device_size_bytes, v.base_offset);
      if (!reader) continue;  // not readable now (rights): nothing kept
      u = read_volume_usage(*reader, v.filesystem);
      if (!key.empty()) usage_cache().put(key, u);
    }
    if (u.free_bytes && *u.free_bytes <= v.size_bytes) v.free_bytes = *u.free_bytes;
    if (u.label && !u.label->empty()) v.label = *u.label;
  }
}

void fill_unmounted_volume_usage(std::vector<DiskInfo>& disks) {
  for (auto& d : disks) fill_unmounted_volume_usage(d);
}

}  // namespace kd
