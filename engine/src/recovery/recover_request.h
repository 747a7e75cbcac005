// One file chosen for recovery, as the page copies it from a scan entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "found/scan_entry.h"

namespace kd {

struct RecoverRequest {
  FileSource source = FileSource::NtfsMft;
  // NtfsMft, NtfsIndex: the MFT record number; FatDirectory, ExfatDirectory:
  // the first cluster (low 32 bits); Carved, CarvedFragmented: the byte
  // offset of the file's first byte on the volume.
  uint64_t record_number = 0;
  std::string name;  // may be empty
  std::string path;  // the recorded folder path (ignored for carved files)
  uint64_t size = 0;
  // The times the scan recorded (Unix seconds), given to the recovered file;
  // only in the object form, absent or null when not recorded.
  std::optional<int64_t> modified = std::nullopt;
  std::optional<int64_t> accessed = std::nullopt;
  // The scan could not read the name's first letter (a deleted FAT short
  // name, whose first byte the deletion overwrote); only in the object form.
  bool first_letter_unknown = false;
};

// The most files one request may name.
inline constexpr size_t kMaxRecoverFiles = size_t{1} << 24;

// FileSource as a command argument: the variant's name, or {"Name": null}.
ReadResult<FileSource> read_file_source(const Json& v);

// A RecoverRequest: an object with the keys source, record_number, name,
// path and size, and optionally modified, accessed and first_letter_unknown
// (others ignored), or an array of the five in that order.
ReadResult<RecoverRequest> read_recover_request(const Json& v);
// The `files` argument: an array of them.
ReadResult<std::vector<RecoverRequest>> read_recover_requests(const Json& v);

inline bool is_carved(FileSource s) { return s == FileSource::Carved || s == FileSource::CarvedFragmented; }

}  // namespace kd
