/*
 * Connects the exFAT scan, file reader and usage code to the FileSystem interface, with params_ as
 * the state they share, and finds the boot sector those parameters come from. Probing and opening
 * are separate steps: the probe returns the bytes of the first sector or of a backup copy, and
 * opening parses them again to build the object. For a disk search, exfat_backup_volume_start
 * works back from a copy's position to the start of its volume.
 */
#include "exfat/exfat_file_system.h"

#include <algorithm>

#include "exfat/exfat_file.h"
#include "exfat/exfat_scan.h"
#include "exfat/exfat_usage.h"

namespace kd {

Expected<ScanPassesResult, std::string> ExfatFileSystem::run_scan_passes(EventSink& sink, const ScanOptions& options,
                                                                         const CancelFlag& cancel) {
  ScanPassesResult out;
  out.files = scan_exfat_volume(sink, params_, cancel, options.include_existing,
                                options.deep_scan ? &out.listed : nullptr);
  return out;
}

Result<uint64_t> ExfatFileSystem::read_file(const FoundFileRef& file, uint64_t limit, const ByteSink& sink) {
  return read_exfat_file(params_, file.record_number, std::min(file.size, limit), sink);
}

void ExfatFileSystem::read_ahead_ranges(const FoundFileRef& file, uint64_t limit, ReadAhead what,
                                        std::vector<VolumeRange>& out) {
  if (what != ReadAhead::Locations) return;
  // A contiguous file is one run; a chained one is guessed to be.
  const ExfatFileLocator loc = exfat_file_locator(file.record_number);
  if (loc.first_cluster < 2 || !params_.is_heap_cluster(loc.first_cluster)) return;
  const uint64_t start = exfat_cluster_offset(params_, loc.first_cluster);
  const uint64_t n = std::min({file.size, limit, params_.heap_end() - start});
  if (n > 0) out.push_back({start, n});
}

VolumeUsage ExfatFileSystem::usage() { return read_exfat_usage(params_); }

Result<BootSector> probe_exfat_file_system(const ByteReader& reader) {
  KD_TRY_ASSIGN(BootSector boot, read_first_sector(reader));
  // The result is kept because its error is the one reported when no copy serves either.
  auto primary = parse_exfat_boot_sector(reader, boot.bytes);
  if (primary) return boot;
  // The copy of the boot region in sector 12, for each sector size: its
  // own fields must place it there and its checksum sector must match it.
  for (unsigned shift = 9; shift <= 12; ++shift) {
    BootSector copy;
    // The sector size is not known yet, so each is tried: shift 9 looks at byte 6,144, shift 12 at
    // byte 49,152.
    copy.offset = kExfatBootRegionSectors << shift;
    if (!reader.read_exact_at(copy.offset, copy.bytes)) continue;
    if (exfat_backup_offset(copy.bytes) != copy.offset) continue;
    if (!parse_exfat_boot_sector(reader, copy.bytes)) continue;
    if (!exfat_boot_region_intact(reader, copy.offset, shift)) continue;
    return copy;
  }
  return unexpected(std::move(primary).error());
}

// The parameters keep a pointer to reader, so it must outlive the returned file system.
Result<std::unique_ptr<FileSystem>> open_exfat_file_system(const ByteReader& reader, const BootSector& boot) {
  KD_TRY_ASSIGN(const ExfatParams params, parse_exfat_boot_sector(reader, boot.bytes));
  return std::unique_ptr<FileSystem>(std::make_unique<ExfatFileSystem>(params));
}

std::optional<uint64_t> exfat_backup_volume_start(const ByteReader& disk, uint64_t offset,
                                                  std::span<const uint8_t> sector) {
  const auto back = exfat_backup_offset(sector);
  if (!back || offset < *back) return std::nullopt;
  const uint64_t start = offset - *back;
  // Indexing byte 108 is valid here because exfat_backup_offset has refused short sectors and
  // shifts outside 9 to 12.
  if (!exfat_boot_region_intact(disk, offset, sector[108])) return std::nullopt;
  // A boot sector and its copy hold the same fields, so the FAT's place decides: found relative to
  // offset, it shows that this sector is a volume's own first one.
  if (!exfat_tables_at(disk, start, sector) || exfat_tables_at(disk, offset, sector)) return std::nullopt;
  return start;
}

}  // namespace kd
