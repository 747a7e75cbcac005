#include "disk/lost_volumes.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include "device/direct_reads.h"
#include "device/sequential_reads.h"
#include "disk/enumeration.h"
#include "disk/partitions.h"
#include "volume_open/file_system_table.h"

namespace kd {
namespace {

constexpr uint64_t kMaxPiece = 4 * 1024 * 1024;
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
  // Classifies the sector at o; true once the candidates reach the cap.
  auto classify = [&](uint64_t o, std::span<const uint8_t> sector) {
    if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
    const auto bs = probe_boot_sector(sector);
    if (!bs) return false;
    std::optional<uint64_t> backup_of;
    if (bs->kind == FileSystemKind::Ntfs) {
      auto it = ntfs_ends.find(o);
      if (it != ntfs_ends.end() && it->second.serial == bs->serial) {
        backup_of = it->second.offset;  // the backup of the volume that ends here: it hides nothing
      }
    }
    if (o < mask_end) return false;  // strictly inside a kept hit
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
        return out.size() >= kMaxLostVolumeCandidates;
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
    return out.size() >= kMaxLostVolumeCandidates;
  };

  // The disk in order, in whole sectors straight from the device into the
  // search's own buffers (past the page cache where the device allows it),
  // read ahead of the classification.  A piece is about a tenth of a
  // second's reads at the rate limit, so that progress is told often also at
  // a low rate, and at most kMaxPiece.
  const uint64_t piece = std::clamp<uint64_t>(scan_speed_limit() / 10 / kProgressPiece * kProgressPiece,
                                              kProgressPiece, kMaxPiece);
  const DirectReads direct(reader);
  SequentialReads ahead(direct, {{0, disk_size}}, {.piece_bytes = static_cast<size_t>(piece)});
  if (!ahead.ok()) return unexpected(std::string("out of memory for the search's buffers"));
  std::vector<uint8_t> again;
  while (auto p = ahead.next()) {
    std::span<const uint8_t> bytes = p->bytes;
    if (p->error) {
      // Read again through the block cache: a read that fails there too is the answer.
      again.resize(static_cast<size_t>(p->length));
      auto n = reader.read_cached_at(p->offset, again);
      if (!n) return unexpected(n.error().text());
      bytes = std::span<const uint8_t>(again).first(std::min(*n, again.size()));
    }
    report(std::min(disk_size, p->offset + bytes.size()), false);
    for (size_t k = 0; k + kSector <= bytes.size(); k += kSector) {
      if (classify(p->offset + k, bytes.subspan(k, kSector))) return finish();
    }
    if (bytes.size() < p->length) break;  // the device's end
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
