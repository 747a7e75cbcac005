#include "fat/fat_file_system.h"

#include <algorithm>

#include "fat/fat_file.h"
#include "fat/fat_scan.h"

namespace kd {

ScanPassesResult FatFileSystem::run_scan_passes(EventSink& sink, const ScanOptions& options,
                                                const CancelFlag& cancel) {
  return {std::nullopt,
          scan_fat_volume(sink, params_, cancel, FatScanOptions{.include_existing = options.include_existing})};
}

Result<uint64_t> FatFileSystem::read_file(const FoundFileRef& file, uint64_t limit, const ByteSink& sink) {
  return read_fat_file(params_, file.record_number, std::min(file.size, limit), sink);
}

Result<std::unique_ptr<FileSystem>> open_fat_file_system(ReadSeek& reader) {
  KD_TRY_ASSIGN(const FatParams params, parse_fat_boot_sector(reader));
  return std::unique_ptr<FileSystem>(std::make_unique<FatFileSystem>(params));
}

}  // namespace kd
