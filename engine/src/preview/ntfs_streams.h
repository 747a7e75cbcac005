// The data streams of one NTFS file record: its contents (the unnamed
// stream) and its named, alternate streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/expected.h"
#include "common/json_text.h"
#include "common/byte_reader.h"
#include "disk/volume_source.h"

namespace kd {

struct StreamInfo {
  std::string name;  // UTF-8; empty for the unnamed stream
  uint64_t size = 0;  // the value's length (data size when non-resident)
  bool resident = false;
  bool compressed = false;
  bool sparse = false;
  bool operator==(const StreamInfo&) const = default;
};

// {"name", "size", "resident", "compressed", "sparse"}.
OrderedJson stream_info_json(const StreamInfo& s);
OrderedJson stream_list_json(const std::vector<StreamInfo>& streams);

using StreamListResult = Expected<std::vector<StreamInfo>, std::string>;

// Every $DATA attribute of the record, in the order met (the attribute list
// followed), whatever the record's in-use flag; the further extents of a
// stream stored in several pieces are not streams of their own.  Failures:
// the NTFS volume reader's own text for a volume that is not NTFS (no
// prefix), "ntfs parser error: " and the reason for an MFT or $Bitmap that
// cannot be used, a record that cannot be read, or an attribute-list entry
// or extension record that cannot be read.  An attribute of the record
// itself that cannot be parsed ends the list there.
StreamListResult list_record_streams(const ByteReader& volume, uint64_t record_number);

// Opens the source's device read-only (its failure is the display text of
// the engine error) and lists the record's streams.
StreamListResult list_streams_worker(const VolumeSource& source, uint64_t record_number);

}  // namespace kd
