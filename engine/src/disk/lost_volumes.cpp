#include "disk/lost_volumes.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include "disk/enumeration.h"
#include "disk/partitions.h"
#include "volume_open/file_system_table.h"

namespace kd {
namespace {

constexpr uint64_t kWindow = 4 * 1024 * 1024;
constexpr uint64_t kSector = 512;
constexpr size_t kProgressPiece = 256 * 1024;

// A recognised sector at `offset` as the backup copy of a volume whose first
// sector is gone: the candidate for that volume, at its start.  Nothing when
// its file system keeps no copy, when the volume's structures do not
// confirm the copy's place, or when the volume's first sector is a boot
// sector of the same file system (then the copy is an ordinary backup).
std::optional<LostVolumeCandidate> volume_of_backup(CachedDeviceReader& reader, uint64_t offset,
                                                    std::span<const uint8_t> sector, const BootSectorInfo& bs) {
  const FileSystemType* type = file_system_type(bs.kind);
  if (type == nullptr || type->backup_volume_start == nullptr) return std::nullopt;
  const auto start = type->backup_volume_start(reader, offset, sector);
  if (!start) return std::nullopt;
  std::array<uint8_t, kSector> first{};
  if (reader.read_exact_at(*start, first)) {
    if (const auto primary = probe_boot_sector(first); primary && type->covers(primary->kind)) return std::nullopt;
  }
  LostVolumeCandidate c{*start, bs.kind, bs.bytes_per_sector, bs.volume_size, false, std::nullopt, true};
  if (bs.kind == FileSystemKind::Ntfs) c.size_bytes = offset - *start + bs.bytes_per_sector;
  return c;
}

}  // namespace

OrderedJson lost_volume_candidate_json(const LostVolumeCandidate& c) {
  OrderedJson j = OrderedJson::object();
  j["offset"] = c.offset;
  j["kind"] = std::string(file_system_kind_name(c.kind));
  j["bytesPerSector"] = c.bytes_per_sector;
  j["sizeBytes"] = c.size_bytes;
  j["inPartitionTable"] = c.in_partition_table;
  j["backupOf"] = c.backup_of ? OrderedJson(*c.backup_of) : OrderedJson(nullptr);
  j["fromBackup"] = c.from_backup;
  return j;
}

OrderedJson lost_volume_candidates_json(const std::vector<LostVolumeCandidate>& c) {
  OrderedJson a = OrderedJson::array();
  for (const auto& x : c) a.push_back(lost_volume_candidate_json(x));
  return a;
}

std::string serialize_lost_volume_candidates(const std::vector<LostVolumeCandidate>& c) {
  return json_dump(lost_volume_candidates_json(c));
}

Expected<std::vector<LostVolumeCandidate>, std::string> find_lost_volumes_on(
    CachedDeviceReader& reader, uint64_t disk_size, const LostVolumeProgress& progress,
    const std::vector<uint64_t>& table_offsets) {
  std::vector<LostVolumeCandidate> out;
  auto last_report = std::chrono::steady_clock::now();
  auto report = [&](uint64_t done, bool last) {
    if (!progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && now - last_report < kLostVolumeProgressInterval) return;
    last_report = now;
    progress(done, disk_size);
  };
  auto finish = [&]() -> Expected<std::vector<LostVolumeCandidate>, std::string> {
    for (auto& c : out) {
      c.in_partition_table =
          std::find(table_offsets.begin(), table_offsets.end(), c.offset) != table_offsets.end();
    }
    report(disk_size, true);
    return std::move(out);
  };
  if (disk_size == 0) return finish();
  // One window buffer for the whole sweep; a disk smaller than a window
  // needs no more than its own size.
  std::vector<uint8_t> window(static_cast<size_t>(std::min<uint64_t>(kWindow + kSector, disk_size)), 0);
  // Kept hits are found in ascending order, so "inside a kept hit" is "before
  // the furthest end of the kept hits"; ends are cut at the disk's end.
  uint64_t mask_end = 0;
  // End offset -> serial and offset of each kept NTFS hit: a hit there with
  // the same serial is that volume's backup boot sector.
  struct NtfsEnd {
    uint64_t serial;
    uint64_t offset;
  };
  std::unordered_map<uint64_t, NtfsEnd> ntfs_ends;

  for (uint64_t w = 0; w < disk_size; w += kWindow) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow + kSector, disk_size - w));
    size_t got = 0;
    while (got < want) {
      // In pieces, so that progress is told often also at a low read rate.
      const size_t piece = std::min<size_t>(want - got, kProgressPiece);
      auto n = reader.read_cached_at(w + got, std::span<uint8_t>(window.data() + got, piece));
      if (!n) return unexpected(n.error().text());
      if (*n == 0) break;
      got += *n;
      report(std::min(disk_size, w + std::min<uint64_t>(got, kWindow)), false);
    }
    if (got < kSector) break;
    const size_t last = std::min<size_t>(kWindow, got - kSector + 1);
    for (size_t k = 0; k < last; k += kSector) {
      const uint8_t* s = window.data() + k;
      if (s[510] != 0x55 || s[511] != 0xAA) continue;
      const std::span<const uint8_t> sector(s, kSector);
      const auto bs = probe_boot_sector(sector);
      if (!bs) continue;
      const uint64_t o = w + k;
      std::optional<uint64_t> backup_of;
      if (bs->kind == FileSystemKind::Ntfs) {
        auto it = ntfs_ends.find(o);
        if (it != ntfs_ends.end() && it->second.serial == bs->serial) {
          backup_of = it->second.offset;  // the backup of the volume that ends here: it hides nothing
        }
      }
      if (o < mask_end) continue;  // strictly inside a kept hit
      if (!backup_of) {
        if (auto found = volume_of_backup(reader, o, sector, *bs)) {
          // The volume itself, found by its copy: placed among the kept hits
          // by its start, hiding those inside it as its first sector would have.
          uint64_t end = 0;
          if (__builtin_add_overflow(found->offset, found->size_bytes, &end)) end = UINT64_MAX;
          end = std::min(end, disk_size);
          std::erase_if(out, [&](const LostVolumeCandidate& k) { return k.offset > found->offset && k.offset < end; });
          const auto at = std::upper_bound(out.begin(), out.end(), found->offset,
                                           [](uint64_t v, const LostVolumeCandidate& k) { return v < k.offset; });
          out.insert(at, *found);
          mask_end = std::max(mask_end, end);
          if (out.size() >= kMaxLostVolumeCandidates) return finish();
          continue;
        }
      }
      LostVolumeCandidate c{o, bs->kind, bs->bytes_per_sector, bs->volume_size, false, backup_of};
      out.push_back(c);
      if (!backup_of) {
        uint64_t end = 0;
        if (__builtin_add_overflow(o, bs->volume_size, &end)) end = UINT64_MAX;
        end = std::min(end, disk_size);
        mask_end = std::max(mask_end, end);
        if (bs->kind == FileSystemKind::Ntfs) ntfs_ends[end] = {bs->serial, o};
      }
      if (out.size() >= kMaxLostVolumeCandidates) return finish();
    }
  }
  return finish();
}

Expected<std::vector<LostVolumeCandidate>, std::string> find_lost_volumes_worker(
    platform::Storage& storage, std::string_view device_path, const LostVolumeProgress& progress) {
  auto disks = list_physical_disks(storage);
  if (!disks) return unexpected(disks.error().text());
  const DiskInfo* d = find_disk(*disks, device_path);
  if (!d) return unexpected("unknown disk " + std::string(device_path));
  auto reader = open_device_reader(d->device_path, d->size_bytes, 0);
  if (!reader) return unexpected(reader.error().text());
  std::vector<uint64_t> table_offsets;
  if (auto table = read_partition_table(*reader, d->size_bytes)) {
    for (const auto& p : *table) table_offsets.push_back(p.offset);
  }
  return find_lost_volumes_on(*reader, d->size_bytes, progress, table_offsets);
}

Expected<std::vector<LostVolumeCandidate>, std::string> find_lost_volumes_worker(
    std::string_view device_path, const LostVolumeProgress& progress) {
  return find_lost_volumes_worker(platform::system_storage(), device_path, progress);
}

}  // namespace kd
