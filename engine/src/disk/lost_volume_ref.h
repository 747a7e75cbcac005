// A volume found inside a disk by its boot sector, as the page names it in
// the commands that read it: the disk's device path, the volume's byte
// offset on that disk and its size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_read.h"
#include "common/json_text.h"

namespace kd {

struct LostVolumeRef {
  std::string device_path;  // "devicePath"
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Reads a LostVolumeRef from a command argument by the shared record rules:
// an object with the keys devicePath, offset and size (others ignored), or
// an array of the three values in that order.  The error is the reader's
// reason, e.g. "missing field `offset`" or
// "invalid length 2, expected struct LostVolumeRef with 3 elements".
// For a command: a.get("volume", read_lost_volume_ref), or
// a.optional("lostVolume", read_lost_volume_ref).
ReadResult<LostVolumeRef> read_lost_volume_ref(const Json& v);
inline ReadResult<LostVolumeRef> deserialize_lost_volume_ref(const Json& v) {
  return read_lost_volume_ref(v);
}

// The object form {"devicePath", "offset", "size"}.
OrderedJson lost_volume_ref_json(const LostVolumeRef& r);

}  // namespace kd
