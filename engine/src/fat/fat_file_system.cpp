/*
 * Connects the FAT code to the general FileSystem interface and recognizes FAT volumes. Probing
 * picks a boot sector, the first one or a FAT32 copy, and opening parses that sector into the
 * parameters that scans, file reads and usage then work from. A separate check traces a boot
 * sector copy found on a disk back to the start of its volume.
 */
#include "fat/fat_file_system.h"

#include <algorithm>

#include "fat/fat_file.h"
#include "fat/fat_scan.h"
#include "fat/fat_usage.h"

namespace kd {

FileSystemKind FatFileSystem::kind() const {
  switch (params_.fat_type) {
    case FatType::Fat12: return FileSystemKind::Fat12;
    case FatType::Fat16: return FileSystemKind::Fat16;
    case FatType::Fat32: return FileSystemKind::Fat32;
  }
  return FileSystemKind::Fat16;
}

Expected<ScanPassesResult, std::string> FatFileSystem::run_scan_passes(EventSink& sink, const ScanOptions& options,
                                                                       const CancelFlag& cancel) {
  const FatScanOptions fat_options{.include_existing = options.include_existing};
  // A deep scan reads the whole volume: the orphan pass finds its clusters
  // in those reads instead of reading the data area once more.
  if (options.deep_scan) return scan_fat_volume_for_deep_scan(sink, params_, cancel, fat_options);
  ScanPassesResult out;
  out.files = scan_fat_volume(sink, params_, cancel, fat_options);
  return out;
}

Result<uint64_t> FatFileSystem::read_file(const FoundFileRef& file, uint64_t limit, const ByteSink& sink) {
  // scratch_ is shared by the reads made through this object, so two of them must not run at the
  // same time.
  return read_fat_file(params_, file.record_number, std::min(file.size, limit), sink, scratch_);
}

void FatFileSystem::read_ahead_ranges(const FoundFileRef& file, uint64_t limit, ReadAhead what,
                         std::vector<VolumeRange>& out) {
  if (what != ReadAhead::Locations) return;
  // A deleted file lies in consecutive clusters; a live one mostly does too.
  const uint32_t first = static_cast<uint32_t>(file.record_number);
  // A bad first cluster adds no range here; read_fat_file reports the error when the file is read.
  // The test also keeps data_end - start below from wrapping.
  if (first < 2 || first > params_.max_cluster()) return;
  const uint64_t start = fat_cluster_offset(params_, first);
  const uint64_t data_end = fat_cluster_offset(params_, params_.max_cluster()) + params_.cluster_size();
  const uint64_t n = std::min({file.size, limit, data_end - start});
  if (n > 0) out.push_back({start, n});
}

VolumeUsage FatFileSystem::usage() { return read_fat_usage(params_); }

Result<BootSector> probe_fat_file_system(const ByteReader& reader) {
  KD_TRY_ASSIGN(BootSector boot, read_first_sector(reader));
  // This result is kept so that, when no copy fits either, the caller gets the reason the first
  // sector was refused.
  auto primary = parse_fat_boot_sector(reader, boot.bytes);
  if (primary) return boot;
  // FAT32's copy in sector 6, for each sector size: the copy's own fields
  // must say it lies there.
  for (const uint64_t sector_size : {512u, 1024u, 2048u, 4096u}) {
    BootSector copy;
    copy.offset = kFat32BackupSector * sector_size;
    // A place that cannot be read, such as one past the end of a short image, only rules out this
    // sector size.
    if (!reader.read_exact_at(copy.offset, copy.bytes)) continue;
    // For 512-byte sectors the copy must name byte 3072 as its own place. A sector that names no
    // place fails too, since an empty value equals no offset.
    if (fat32_backup_offset(copy.bytes) != copy.offset) continue;
    if (!parse_fat_boot_sector(reader, copy.bytes)) continue;
    return copy;
  }
  return unexpected(std::move(primary).error());
}

Result<std::unique_ptr<FileSystem>> open_fat_file_system(const ByteReader& reader, const BootSector& boot) {
  KD_TRY_ASSIGN(const FatParams params, parse_fat_boot_sector(reader, boot.bytes));
  return std::unique_ptr<FileSystem>(std::make_unique<FatFileSystem>(params));
}

std::optional<uint64_t> fat_backup_volume_start(const ByteReader& disk, uint64_t offset,
                                                std::span<const uint8_t> sector) {
  const auto back = fat32_backup_offset(sector);
  // A sector nearer the disk's start than its copy distance cannot be a copy, and the subtraction
  // below would wrap.
  if (!back || offset < *back) return std::nullopt;
  const uint64_t start = offset - *back;
  // The tables must fit the earlier start and not the sector's own place, where it would be a
  // volume's first sector. A copy at byte 1051648 that names offset 3072 gives a start of 1048576.
  if (!fat_tables_at(disk, start, sector) || fat_tables_at(disk, offset, sector)) return std::nullopt;
  return start;
}

}  // namespace kd
