// The search for lost volumes: every sector of a disk is classified by its
// boot sector, and each recognised one that does not lie inside a volume
// found before it is a candidate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json_text.h"
#include "common/file_system_kind.h"
#include "device/device_reader.h"
#include "platform/storage.h"

namespace kd {

struct LostVolumeCandidate {
  uint64_t offset = 0;  // of the boot sector on the disk
  FileSystemKind kind = FileSystemKind::Ntfs;  // Ntfs, ExFat, Fat12, Fat16 or Fat32
  uint32_t bytes_per_sector = 0;
  uint64_t size_bytes = 0;  // as the boot sector declares
  // A partition-table entry of the disk starts at this offset.
  bool in_partition_table = false;
  // For an NTFS backup boot sector (the last sector of a volume found
  // before it, with the same serial number): that volume's offset.
  std::optional<uint64_t> backup_of;
  // The volume's first sector is gone: it was found by the backup copy of
  // its boot sector (FAT32's sector 6, exFAT's sector 12, NTFS's sector after
  // the volume's last), and offset is the volume's start computed from the
  // copy's place and fields.  An NTFS volume's size then takes in the copy's
  // sector, so that a reader of the volume finds it as its last sector.
  bool from_backup = false;
};

// {"offset","kind","bytesPerSector","sizeBytes","inPartitionTable","backupOf","fromBackup"}
OrderedJson lost_volume_candidate_json(const LostVolumeCandidate& c);
OrderedJson lost_volume_candidates_json(const std::vector<LostVolumeCandidate>& c);
std::string serialize_lost_volume_candidates(const std::vector<LostVolumeCandidate>& c);

// A disk crafted to hold a boot sector in every sector would otherwise make
// the answer grow without bound; the search stops at this many candidates.
inline constexpr size_t kMaxLostVolumeCandidates = 10'000;

// How far a search has come: bytes searched and the disk's size.  Called
// about ten times a second (never more often than every 100 ms), and once
// more with done == total when the sweep ends without an error.
using LostVolumeProgress = std::function<void(uint64_t done, uint64_t total)>;
inline constexpr auto kLostVolumeProgressInterval = std::chrono::milliseconds(100);

// Sweeps a disk of disk_size bytes through reader (base offset 0) in pieces
// of at most 4 MiB read ahead of the sweep, straight from the device where it
// allows direct I/O (the block cache is for the few reads of each hit).  The error is the display text of the first
// failed read; no candidates are answered then.  The candidates' marks:
// backup_of here, in_partition_table from table_offsets (the offsets at
// which the disk's partition-table entries start).
Expected<std::vector<LostVolumeCandidate>, std::string> find_lost_volumes_on(
    CachedDeviceReader& reader, uint64_t disk_size, const LostVolumeProgress& progress = nullptr,
    const std::vector<uint64_t>& table_offsets = {});

// The find_lost_volumes work: device_path must name an enumerated disk
// ("unknown disk {path}"); the disk's own node is read, its partition table
// first (a table that cannot be read marks nothing).
Expected<std::vector<LostVolumeCandidate>, std::string> find_lost_volumes_worker(
    platform::Storage& storage, std::string_view device_path, const LostVolumeProgress& progress = nullptr);
Expected<std::vector<LostVolumeCandidate>, std::string> find_lost_volumes_worker(
    std::string_view device_path, const LostVolumeProgress& progress = nullptr);

}  // namespace kd
