// A volume found inside a disk by its boot sector, as the page names it in
// the commands that read it: the disk's device path, the volume's byte
// offset on that disk and its size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/json_text.h"

namespace kd {

struct LostVolumeRef {
  std::string device_path;  // "devicePath"
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Reads a LostVolumeRef from a command argument: an object with the keys
// devicePath, offset and size (others ignored), or an array of the three
// values in that order.  The error is the reader's reason, e.g.
// "missing field `offset`" or
// "invalid length 2, expected struct LostVolumeRef with 3 elements".
Expected<LostVolumeRef, std::string> deserialize_lost_volume_ref(const Json& v);

// An optional argument: absent (nullptr) and null both mean none.
Expected<std::optional<LostVolumeRef>, std::string> deserialize_optional_lost_volume_ref(
    const Json* v);

// The object form {"devicePath", "offset", "size"}.
OrderedJson lost_volume_ref_json(const LostVolumeRef& r);

// The reader's description of an unexpected JSON value: "null",
// "integer `5`", "string \"x\"", "boolean `true`", "map", "sequence", ...
std::string json_value_description(const Json& v);
// The reason for a value that should be an unsigned 64-bit integer but is
// not; nothing when it is one.
std::optional<std::string> json_u64_error(const Json& v);

}  // namespace kd
