// Reading the acquisition records back from JSON: command arguments and the
// manifest file, by the program's one set of reading rules (an object with
// the record's keys in any order, or an array of its values in field order).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "disk/lost_volume_ref.h"
#include "forensics/records.h"

namespace kd::forensics {

// The argument of the acquisition command.
struct AcquireRequest {
  std::string volume_path;                 // "volumePath"
  std::optional<LostVolumeRef> lost_volume;  // "lostVolume": absent or null for none
  std::string dest_dir;                    // "destDir"
  CaseInfo case_info;                      // "case"
};

// "notes" may be absent (empty); the array form holds three or four values.
ReadResult<CaseInfo> read_case_info(const Json& v);
ReadResult<UnreadableRange> read_unreadable_range(const Json& v);
ReadResult<SourceDisk> read_source_disk(const Json& v);
// "sourceDisk" is read from the object form only (the array form keeps its
// twelve values).
ReadResult<ImageManifest> read_image_manifest(const Json& v);
ReadResult<AcquireRequest> read_acquire_request(const Json& v);

// The text of a manifest file as one ImageManifest; a failure is
// "{fault} at line {n} column {n}".
ReadResult<ImageManifest> read_manifest_text(std::string_view text);

}  // namespace kd::forensics
