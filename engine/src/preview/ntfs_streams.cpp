/*
 * Lists the $DATA attributes of one file record and turns such lists into JSON. The worker opens
 * the device and passes its reader on; the listing then opens the volume, reads the record, walks
 * its attributes and keeps one entry per stream. Errors from each layer are reduced to their text
 * on the way out.
 */
#include "preview/ntfs_streams.h"

#include "device/device_reader.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/layout.h"
#include "ntfs/volume.h"
#include "ntfs_scan/ntfs_file_system.h"
#include "ntfs_scan/scan_context.h"

namespace kd {

OrderedJson stream_info_json(const StreamInfo& s) {
  OrderedJson j = OrderedJson::object();
  j["name"] = s.name;
  j["size"] = s.size;
  j["resident"] = s.resident;
  j["compressed"] = s.compressed;
  j["sparse"] = s.sparse;
  return j;
}

OrderedJson stream_list_json(const std::vector<StreamInfo>& streams) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& s : streams) arr.push_back(stream_info_json(s));
  return arr;
}

StreamListResult list_record_streams(const ByteReader& volume, uint64_t record_number) {
  auto ntfs = open_ntfs_volume_with_backup(volume);
  if (!ntfs) return unexpected(ntfs.error().text());
  // The context is dropped at once: opening it serves only to stop here when the scan could not
  // use the volume.
  if (auto ctx = open_ntfs_scan(*ntfs, volume); !ctx) return unexpected(ctx.error().text());
  auto record = ntfs->read_record(volume, record_number);
  if (!record) return unexpected(ntfs::to_engine_error(record.error()).text());

  const ntfs::AttributeWalk walk = ntfs::walk_attributes(*ntfs, volume, *record);
  // With an attribute list, an entry or extension record that cannot be read
  // could hide any stream: the list would be wrong, so it fails.
  if (walk.error && walk.has_attribute_list) return unexpected(ntfs::to_engine_error(*walk.error).text());
  // A walk error without an attribute list gets this far, and the attributes met before it are
  // still listed.
  std::vector<StreamInfo> out;
  for (const ntfs::Attribute& a : walk.attributes) {
    if (a.type != ntfs::kAttrData) continue;
    // For a stream with extents at VCN 0 and 1, only the first gives an entry, and the size is
    // taken from it.
    if (a.non_resident && a.lowest_vcn != 0) continue;  // a further extent of a stream already listed
    out.push_back({a.name_utf8(), a.value_size(), !a.non_resident, a.compressed(), a.sparse()});
  }
  return out;
}

StreamListResult list_streams_worker(const VolumeSource& source, uint64_t record_number) {
  auto device = open_device_reader(source.device_path, source.size_bytes, source.base_offset);
  if (!device) return unexpected(device.error().text());
  return list_record_streams(*device, record_number);
}

}  // namespace kd
