#include "fat/fat_file_system.h"

#include <algorithm>

#include "fat/fat_file.h"
#include "fat/fat_scan.h"

namespace kd {

ScanPassesResult FatFileSystem::run_scan_passes(EventSink& sink, const ScanOptions& options,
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
  return read_fat_file(params_, file.record_number, std::min(file.size, limit), sink);
}

Result<std::unique_ptr<FileSystem>> open_fat_file_system(ReadSeek& reader) {
  KD_TRY_ASSIGN(const FatParams params, parse_fat_boot_sector(reader));
  return std::unique_ptr<FileSystem>(std::make_unique<FatFileSystem>(params));
}

}  // namespace kd
