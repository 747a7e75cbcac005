#include "disk/volume_resolve.h"

#include "disk/enumeration.h"

namespace kd {
namespace {

// The path without trailing backslashes and slashes (but "/" stays "/").
std::string_view trim_path(std::string_view p) {
  while (!p.empty() && p.back() == '\\') p.remove_suffix(1);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

struct Match {
  const DiskInfo* disk = nullptr;
  const VolumeInfo* volume = nullptr;  // nullptr: the whole disk
};

std::optional<Match> match_source(const std::vector<DiskInfo>& disks, std::string_view k) {
  if (k.empty()) return std::nullopt;
  for (const auto& d : disks) {
    for (const auto& v : d.volumes) {
      if (ascii_caseless_eq(v.volume_path, k)) return Match{&d, &v};
      // Mount points are folder names: compared exactly.
      if (v.drive_letter && trim_path(*v.drive_letter) == k) return Match{&d, &v};
    }
  }
  if (const DiskInfo* d = find_disk(disks, k)) return Match{d, nullptr};
  return std::nullopt;
}

bool decide(const platform::Medium& source, const platform::Medium& dest) {
  if (!source.known || !dest.known) return true;
  return platform::mediums_overlap(source, dest);
}

}  // namespace

Result<VolumeSource> resolve_volume_source(platform::Storage& storage, std::string_view volume_path) {
  KD_TRY_ASSIGN(auto disks, list_physical_disks(storage));
  const auto m = match_source(disks, trim_path(volume_path));
  if (!m) return unexpected(EngineError::platform("unknown volume " + std::string(volume_path)));
  VolumeSource s;
  if (m->volume) {
    s.device_path = m->volume->device_node.empty() ? m->volume->volume_path : m->volume->device_node;
    s.base_offset = m->volume->base_offset;
    s.size_bytes = m->volume->device_size_bytes;
    uint64_t end = 0;
    if (__builtin_add_overflow(s.base_offset, s.size_bytes, &end) || end > m->disk->size_bytes) {
      return unexpected(EngineError::platform("volume outside the disk: " + std::string(volume_path)));
    }
    s.trim_enabled = m->volume->trim_enabled.value_or(false);
  } else {
    s.device_path = m->disk->device_path;
    s.size_bytes = m->disk->size_bytes;
    for (const auto& v : m->disk->volumes) s.trim_enabled |= v.trim_enabled.value_or(false);
  }
  return s;
}

Result<VolumeSource> resolve_volume_source(std::string_view volume_path) {
  return resolve_volume_source(platform::system_storage(), volume_path);
}

Result<VolumeSource> resolve_lost_volume_source(platform::Storage& storage, const LostVolumeRef& ref) {
  KD_TRY_ASSIGN(auto disks, list_physical_disks(storage));
  const DiskInfo* d = find_disk(disks, ref.device_path);
  if (!d) return unexpected(EngineError::platform("unknown disk " + ref.device_path));
  uint64_t end = 0;
  if (__builtin_add_overflow(ref.offset, ref.size, &end) || ref.offset >= d->size_bytes ||
      end > d->size_bytes) {
    return unexpected(EngineError::platform(
        "lost volume outside the disk: offset " + std::to_string(ref.offset) + ", size " +
        std::to_string(ref.size) + ", disk size " + std::to_string(d->size_bytes)));
  }
  return VolumeSource{d->device_path, ref.offset, ref.size, false};
}

Result<VolumeSource> resolve_lost_volume_source(const LostVolumeRef& ref) {
  return resolve_lost_volume_source(platform::system_storage(), ref);
}

Result<VolumeSource> resolve_command_source(std::string_view volume_path,
                                            const std::optional<LostVolumeRef>& lost) {
  if (lost) return resolve_lost_volume_source(*lost);
  return resolve_volume_source(volume_path);
}

bool paths_share_volume(platform::Storage& storage, std::string_view volume_path,
                        std::string_view dest) {
  auto src = resolve_volume_source(storage, volume_path);
  if (!src) return true;
  return decide(storage.medium_of_device(src->device_path),
                storage.medium_of_folder(std::string(dest)));
}

bool paths_share_volume(std::string_view volume_path, std::string_view dest) {
  return paths_share_volume(platform::system_storage(), volume_path, dest);
}

bool path_on_device(platform::Storage& storage, std::string_view device_path, std::string_view dest) {
  auto disks = list_physical_disks(storage);
  if (!disks) return true;
  const DiskInfo* d = find_disk(*disks, device_path);
  if (!d) return true;
  return decide(storage.medium_of_device(d->device_path),
                storage.medium_of_folder(std::string(dest)));
}

bool path_on_device(std::string_view device_path, std::string_view dest) {
  return path_on_device(platform::system_storage(), device_path, dest);
}

bool destination_on_source(std::string_view volume_path, const std::optional<LostVolumeRef>& lost,
                           std::string_view dest) {
  if (lost) return path_on_device(lost->device_path, dest);
  return paths_share_volume(volume_path, dest);
}

}  // namespace kd
