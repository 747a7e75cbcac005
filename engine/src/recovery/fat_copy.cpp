/*
 * Adapts the FAT and exFAT file readers to the recovery run: data is pushed piece by piece into
 * the output file, and engine errors become plain text.
 */
#include "recovery/fat_copy.h"

#include "exfat/exfat_file.h"
#include "fat/fat_file.h"

namespace kd {
namespace {

// Holds out by reference, so the sink must not outlive it.
ByteSink sink_into(OutputFile& out) {
  return [&out](std::span<const uint8_t> piece) { return out.write(piece); };
}

CopyResult as_copy_result(const Result<uint64_t>& r) {
  if (!r) return unexpected(r.error().text());
  return *r;
}

}  // namespace

CopyResult FatFileReader::copy_recorded(const RecoverRequest& request, OutputFile& out) {
  return as_copy_result(read_fat_file(params_, request.record_number, request.size, sink_into(out)));
}

CopyResult ExfatFileReader::copy_recorded(const RecoverRequest& request, OutputFile& out) {
  return as_copy_result(read_exfat_file(params_, request.record_number, request.size, sink_into(out)));
}

}  // namespace kd
