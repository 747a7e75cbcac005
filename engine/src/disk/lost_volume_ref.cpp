/*
 * Converts a volume reference from and to JSON; the numbers passed to the field reads are
 * positions in the array form, so they must keep that order.
 */
#include "disk/lost_volume_ref.h"

namespace kd {

ReadResult<LostVolumeRef> read_lost_volume_ref(const Json& v) {
  KD_TRY_ASSIGN(auto r, RecordReader::open(v, "LostVolumeRef", 3));
  LostVolumeRef out;
  KD_TRY_ASSIGN(out.device_path, r.text(0, "devicePath"));
  KD_TRY_ASSIGN(out.offset, r.u64(1, "offset"));
  KD_TRY_ASSIGN(out.size, r.u64(2, "size"));
  return out;
}

OrderedJson lost_volume_ref_json(const LostVolumeRef& r) {
  OrderedJson j = OrderedJson::object();
  j["devicePath"] = r.device_path;
  j["offset"] = r.offset;
  j["size"] = r.size;
  return j;
}

}  // namespace kd
