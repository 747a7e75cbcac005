#include "exfat/exfat_file_system.h"

#include <algorithm>

#include "exfat/exfat_file.h"
#include "exfat/exfat_scan.h"

namespace kd {

ScanPassesResult ExfatFileSystem::run_scan_passes(EventSink& sink, const ScanOptions& options,
                                                  const CancelFlag& cancel) {
  ScanPassesResult out;
  out.files = scan_exfat_volume(sink, params_, cancel, options.include_existing);
  return out;
}

Result<uint64_t> ExfatFileSystem::read_file(const FoundFileRef& file, uint64_t limit, const ByteSink& sink) {
  return read_exfat_file(params_, file.record_number, std::min(file.size, limit), sink);
}

Result<std::unique_ptr<FileSystem>> open_exfat_file_system(ReadSeek& reader) {
  KD_TRY_ASSIGN(const ExfatParams params, parse_exfat_boot_sector(reader));
  return std::unique_ptr<FileSystem>(std::make_unique<ExfatFileSystem>(params));
}

}  // namespace kd
