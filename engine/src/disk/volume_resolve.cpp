/*
 * Turns a path or a lost volume reference into the device, offset and length to read, and decides
 * whether a folder lies on that medium. A path is tried first against the storage facts, and only
 * if that fails against the full disk list. A lost volume is checked against its disk's size. The
 * destination checks resolve a source where they need to, ask the storage for the mediums of
 * device and folder, and compare them in decide. Failures to resolve become errors for sources,
 * but "shares the medium" for destinations.
 */
#include "disk/volume_resolve.h"

#include <algorithm>

#include "disk/enumeration.h"

namespace kd {
namespace {

// The path without trailing backslashes and slashes (but "/" stays "/").
std::string_view trim_path(std::string_view p) {
  while (!p.empty() && p.back() == '\\') p.remove_suffix(1);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Backslashes go first, so "/mnt/data/\" becomes "/mnt/data". A lone "\" becomes empty, which
  // both matchers below refuse.
  return p;
}

// Both pointers lead into the disk list given to match_source, so that list must outlive the
// match.
struct Match {
  const DiskInfo* disk = nullptr;
  const VolumeInfo* volume = nullptr;  // nullptr: the whole disk
};

// Looks for a volume on every disk before it tries the disks themselves, so a name that fits both
// gives the volume. k must already be trimmed, since only the stored mount point is trimmed here.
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

// A source named by a device node or a mount point is resolved from the
// storage facts alone (sysfs and the mount table), with the same matching
// as the disk list but without what the list adds for display (volume heads
// read from every device, space and labels of every mount): with many
// devices that took seconds before a scan could start.
bool discards(const platform::DiskFacts& disk, const std::vector<platform::MountFacts>& mounts) {
  // Both conditions are needed: a disk that supports discard and at least one mount with that
  // option. Without mounts the answer is false.
  if (!disk.supports_discard) return false;
  return std::any_of(mounts.begin(), mounts.end(), [](const platform::MountFacts& m) {
    return std::find(m.options.begin(), m.options.end(), "discard") != m.options.end();
  });
}

// Finds k in two passes: first as a volume, by node or mount point, then as a whole disk, by node.
// The source carries the node from the facts, not the text that was passed in. A partition known
// only from the disk's table has no entry here and is left to match_source.
std::optional<VolumeSource> match_facts(const std::vector<platform::DiskFacts>& disks, std::string_view k) {
  if (k.empty()) return std::nullopt;
  const auto matches = [&](const std::string& node, const std::vector<platform::MountFacts>& mounts) {
    // Node names compare without ASCII case. For mount points, only the first one in the list is
    // compared.
    if (ascii_caseless_eq(node, k)) return true;
    // Mount points are folder names: compared exactly.
    return !mounts.empty() && trim_path(mounts.front().mount_point) == k;
  };
  // A disk without partitions counts as a volume only when it is mounted itself; otherwise the
  // second pass finds it by its node.
  for (const auto& d : disks) {
    if (!d.partitions.empty()) {
      for (const auto& p : d.partitions) {
        if (matches(p.node, p.mounts)) return VolumeSource{p.node, 0, p.size_bytes, discards(d, p.mounts)};
      }
    } else if (!d.mounts.empty() && matches(d.node, d.mounts)) {
      return VolumeSource{d.node, 0, d.size_bytes, discards(d, d.mounts)};
    }
  }
  for (const auto& d : disks) {
    if (!ascii_caseless_eq(d.node, k)) continue;
    // For a whole disk, one partition mounted with discard is enough to set the TRIM state. The
    // disk's own mounts count only when it has no partitions.
    bool trim = d.partitions.empty() && discards(d, d.mounts);
    for (const auto& p : d.partitions) trim |= discards(d, p.mounts);
    return VolumeSource{d.node, 0, d.size_bytes, trim};
  }
  return std::nullopt;
}

// A medium that is not known gives true, so that a destination is ruled off the source only when
// both sides were identified.
bool decide(const platform::Medium& source, const platform::Medium& dest) {
  if (!source.known || !dest.known) return true;
  return platform::mediums_overlap(source, dest);
}

}  // namespace

Result<VolumeSource> resolve_volume_source(platform::Storage& storage, std::string_view volume_path) {
  // Nodes and mount points resolve from the storage facts alone; the disk
  // list (which reads the disks' tables) is needed only for a partition
  // named by its disk and offset.
  const auto facts = storage.disks();
  // A match here ends the call before any disk's table is read.
  if (auto s = match_facts(facts, trim_path(volume_path))) return *s;
  KD_TRY_ASSIGN(auto disks, list_physical_disks(storage));
  const auto m = match_source(disks, trim_path(volume_path));
  // The message quotes the path as it was given, before trimming.
  if (!m) return unexpected(EngineError::platform("unknown volume " + std::string(volume_path)));
  VolumeSource s;
  if (m->volume) {
    // A partition without a node of its own may leave device_node empty; the volume path then
    // takes its place.
    s.device_path = m->volume->device_node.empty() ? m->volume->volume_path : m->volume->device_node;
    s.base_offset = m->volume->base_offset;
    s.size_bytes = m->volume->device_size_bytes;
    uint64_t end = 0;
    // The overflow test comes first, because a wrapped end would look small and pass the
    // comparison. With offset 1,048,576 and length 10,485,760 the end is 11,534,336, which must
    // not exceed the disk's size.
    if (__builtin_add_overflow(s.base_offset, s.size_bytes, &end) || end > m->disk->size_bytes) {
      return unexpected(EngineError::platform("volume outside the disk: " + std::string(volume_path)));
    }
    // A TRIM state that is not known counts as off.
    s.trim_enabled = m->volume->trim_enabled.value_or(false);
  } else {
    s.device_path = m->disk->device_path;
    s.size_bytes = m->disk->size_bytes;
    for (const auto& v : m->disk->volumes) s.trim_enabled |= v.trim_enabled.value_or(false);
  }
  return s;
}

// The overloads without a storage argument ask the machine's own storage; the others let a caller
// supply one.
Result<VolumeSource> resolve_volume_source(std::string_view volume_path) {
  return resolve_volume_source(platform::system_storage(), volume_path);
}

Result<VolumeSource> resolve_lost_volume_source(platform::Storage& storage, const LostVolumeRef& ref) {
  const auto disks = storage.disks();
  if (disks.empty()) return unexpected(EngineError::platform(std::string(kNoDisksText)));
  // Only disks are searched, so a partition's node is refused even though it exists.
  const auto d = std::find_if(disks.begin(), disks.end(),
                              [&](const platform::DiskFacts& f) { return ascii_caseless_eq(f.node, ref.device_path); });
  if (d == disks.end()) return unexpected(EngineError::platform("unknown disk " + ref.device_path));
  uint64_t end = 0;
  // The test on the offset is needed besides the one on the end: offset 64 MiB with size 0 on a 64
  // MiB disk ends exactly at the disk's end, yet starts outside it.
  if (__builtin_add_overflow(ref.offset, ref.size, &end) || ref.offset >= d->size_bytes ||
      end > d->size_bytes) {
    return unexpected(EngineError::platform(
        "lost volume outside the disk: offset " + std::to_string(ref.offset) + ", size " +
        std::to_string(ref.size) + ", disk size " + std::to_string(d->size_bytes)));
  }
  return VolumeSource{d->node, ref.offset, ref.size, false};
}

Result<VolumeSource> resolve_lost_volume_source(const LostVolumeRef& ref) {
  return resolve_lost_volume_source(platform::system_storage(), ref);
}

Result<VolumeSource> resolve_command_source(std::string_view volume_path,
                                            const std::optional<LostVolumeRef>& lost) {
  // The lost volume wins, and volume_path is then not looked at, not even to check that it exists.
  if (lost) return resolve_lost_volume_source(*lost);
  return resolve_volume_source(volume_path);
}

bool paths_share_volume(platform::Storage& storage, std::string_view volume_path,
                        std::string_view dest) {
  auto src = resolve_volume_source(storage, volume_path);
  // A source that cannot be resolved leaves nothing to compare, so the answer is the cautious one.
  if (!src) return true;
  return source_shares_folder(storage, *src, dest);
}

bool source_shares_folder(platform::Storage& storage, const VolumeSource& source, std::string_view dest) {
  // Only the device counts, not the base offset or size: for a source that is part of a disk read
  // through the disk's node, the whole disk is compared.
  return decide(storage.medium_of_device(source.device_path), storage.medium_of_folder(std::string(dest)));
}

bool paths_share_volume(std::string_view volume_path, std::string_view dest) {
  return paths_share_volume(platform::system_storage(), volume_path, dest);
}

bool path_on_device(platform::Storage& storage, std::string_view device_path, std::string_view dest) {
  auto disks = list_physical_disks(storage);
  // A failed listing and an unknown disk both answer true, before the folder is looked at.
  if (!disks) return true;
  const DiskInfo* d = find_disk(*disks, device_path);
  if (!d) return true;
  return decide(storage.medium_of_device(d->device_path),
                storage.medium_of_folder(std::string(dest)));
}

bool path_on_device(std::string_view device_path, std::string_view dest) {
  return path_on_device(platform::system_storage(), device_path, dest);
}

bool destination_on_source(const VolumeSource& source, const std::optional<LostVolumeRef>& lost,
                           std::string_view dest) {
  // A lost volume has no device node of its own, so the check covers its whole disk.
  if (lost) return path_on_device(lost->device_path, dest);
  return source_shares_folder(platform::system_storage(), source, dest);
}

}  // namespace kd
