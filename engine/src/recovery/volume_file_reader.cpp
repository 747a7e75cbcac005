/*
 * Copies one requested file from the volume to an output file, choosing the route by the request's
 * source. Carved files are read from the device by byte offset and need no file system; other
 * entries go through the recognised one. Read-ahead divides requests the same way but only
 * collects ranges. A failed copy returns its reason as text.
 */
#include "recovery/volume_file_reader.h"

#include <algorithm>

#include "carve/carve_loop.h"
#include "recovery/carved_copy.h"
#include "volume_open/open_file_system.h"

namespace kd {

CopyResult VolumeFileReader::copy_carved(const RecoverRequest& request, OutputFile& out) {
  const uint64_t offset = request.record_number;
  // Subtracting after the offset check keeps a huge size from wrapping a sum: in a 1000-byte
  // volume, offset 900 admits size 100 but not 101.
  if (offset <= volume_length_ && request.size <= volume_length_ - offset) {
    return copy_volume_range(device_, offset, request.size, out, scratch_);
  }
  // Nothing is copied from here on; carving again at the offset only makes the error more precise.
  const auto extent = offset < volume_length_ ? carved_extent_at(device_, offset, volume_length_) : std::nullopt;
  if (!extent) {
    return unexpected("the carved file runs past the end of the volume (" + std::to_string(request.size) +
                      " bytes from offset " + std::to_string(offset) + ") and no file is carved at this offset");
  }
  return unexpected("the carved file runs past the end of the volume (" + std::to_string(request.size) +
                    " bytes from offset " + std::to_string(offset) + ") and does not match the carve at this offset (" +
                    extent->carver + ", " + std::to_string(extent->size()) + " bytes)");
}

CopyResult VolumeFileReader::copy_recorded(const RecoverRequest& request, OutputFile& out) {
  if (file_system_ == nullptr) return unexpected(std::string("no file system was recognised on this volume"));
  // A record number has meaning only within its own kind of file system, so a foreign source is
  // refused before any read.
  if (auto belongs = check_entry_source(*file_system_, request.source); !belongs) return unexpected(belongs.error().text());
  const ByteSink sink = [&out](std::span<const uint8_t> piece) { return out.write(piece); };
  auto read = file_system_->read_file(FoundFileRef{request.source, request.record_number, request.size, request.name},
                                      UINT64_MAX, sink);
  if (!read) return unexpected(read.error().text());
  return *read;
}

void VolumeFileReader::read_ahead_ranges(const RecoverRequest& request, ReadAhead what,
                                         std::vector<VolumeRange>& out) {
  if (is_carved(request.source)) {
    if (what != ReadAhead::Locations) return;
    // A two-fragment photo's first piece starts at its offset too.
    const uint64_t offset = request.record_number;
    // Cut at the volume's end: offset 900 and size 300 in 1000 bytes give a length of 100.
    if (offset < volume_length_) out.push_back({offset, std::min(request.size, volume_length_ - offset)});
    return;
  }
  if (file_system_ != nullptr) {
    file_system_->read_ahead_ranges(FoundFileRef{request.source, request.record_number, request.size, request.name},
                                    UINT64_MAX, what, out);
  }
}

CopyResult VolumeFileReader::copy(const RecoverRequest& request, OutputFile& out) {
  switch (request.source) {
    case FileSource::Carved: return copy_carved(request, out);
    case FileSource::CarvedFragmented:
      return copy_bifragment_jpeg(device_, request.record_number, volume_length_, out);
    default: return copy_recorded(request, out);
  }
}

}  // namespace kd
