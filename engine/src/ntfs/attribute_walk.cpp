/*
 * Gathers a file's attributes into one AttributeWalk, then turns a chosen attribute into data runs
 * or a readable value. walk_attributes decodes the base record first and, when that holds an
 * attribute list, builds the result from the list's entries instead, reading extension records
 * from the volume as entries name them. Attributes gathered that way carry via_attribute_list,
 * which later tells attribute_runs to look for further extents. The attribute passed to
 * attribute_runs or open_attribute_value must therefore come with the walk it was found in.
 */
#include "ntfs/attribute_walk.h"

#include <algorithm>
#include <map>

#include "ntfs/attribute_list.h"
#include "ntfs/layout.h"

namespace kd::ntfs {
namespace {

bool same_name(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) { return a == b; }

// The raw walk of one record; gives the error of its first bad attribute.
std::vector<Attribute> record_attributes(const FileRecord& rec, std::optional<NtfsError>& error) {
  std::vector<Attribute> out;
  RecordAttributes it(rec);
  while (auto a = it.next()) {
    // The attributes read before the bad one stay in the result, so a damaged tail does not cost
    // the caller the good ones.
    if (!*a) {
      error = std::move(*a).error();
      break;
    }
    out.push_back(std::move(**a));
  }
  return out;
}

}  // namespace

const Attribute* AttributeWalk::find(uint32_t type, std::u16string_view name) const {
  for (const auto& a : attributes) {
    if (a.type == type && a.has_name(name)) return &a;
  }
  return nullptr;
}

const Attribute* AttributeWalk::find_any_name(uint32_t type) const {
  for (const auto& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

AttributeWalk walk_attributes(const NtfsVolume& volume, const ByteReader& stream, const FileRecord& base) {
  AttributeWalk walk;
  std::optional<NtfsError> base_error;
  std::vector<Attribute> own = record_attributes(base, base_error);
  // Points into own, so own must stay unmoved while this is in use; the move below happens only
  // when no list was found.
  const Attribute* list_attr = nullptr;
  for (const auto& a : own) {
    if (a.type == kAttrAttributeList) {
      list_attr = &a;
      break;
    }
  }
  if (!list_attr) {
    walk.attributes = std::move(own);
    walk.error = std::move(base_error);
    return walk;
  }
  walk.has_attribute_list = true;
  auto bytes = read_attribute_list_value(*list_attr, stream, volume.cluster_size(), volume.volume_size());
  if (!bytes) {
    walk.error = NtfsError{"attribute list of record " + std::to_string(base.number) + " cannot be read: " +
                           bytes.error().text()};
    return walk;
  }
  auto list = parse_attribute_list(*bytes);
  // Each accepted record is read and decoded once, however many entries name it. Pointers to the
  // mapped vectors stay valid because a map does not move its elements on insertion.
  std::map<uint64_t, std::vector<Attribute>> extension;  // accepted extension records
  std::map<uint64_t, bool> rejected;
  for (const auto& e : list.entries) {
    const uint64_t rn = e.record_number();
    const std::vector<Attribute>* source = nullptr;
    // The base record is already decoded, so its entries are served from own without a second
    // read.
    if (rn == base.number) {
      source = &own;
    } else if (rejected.count(rn)) {
      continue;
    } else {
      auto it = extension.find(rn);
      if (it == extension.end()) {
        auto rec = volume.read_record(stream, rn);
        if (!rec) {
          walk.error = NtfsError{"extension record " + std::to_string(rn) + " of record " +
                                 std::to_string(base.number) + " cannot be read: " + rec.error().text()};
          return walk;
        }
        if (rec->base_record_number() != base.number) {
          rejected[rn] = true;  // now part of another file (or none): not ours
          continue;
        }
        std::optional<NtfsError> ext_error;
        auto attrs = record_attributes(*rec, ext_error);
        it = extension.emplace(rn, std::move(attrs)).first;
      }
      source = &it->second;
    }
    const Attribute* match = nullptr;
    for (const auto& a : *source) {
      // All three must agree: a record can hold several attributes of one type, and the id and
      // name tell them apart.
      if (a.type == e.type && a.id == e.attribute_id && same_name(a.name, e.name)) {
        match = &a;
        break;
      }
    }
    if (!match) continue;  // the entry names an attribute its record no longer has
    // A copy leaves the cached attributes intact for later entries that may match the same one.
    Attribute copy = *match;
    copy.via_attribute_list = true;
    walk.attributes.push_back(std::move(copy));
  }
  // An error in the list wins over one in the base record, since walk.error holds just one.
  if (list.error) {
    walk.error = NtfsError{"attribute list of record " + std::to_string(base.number) + ": " + list.error->text()};
  } else if (base_error) {
    walk.error = std::move(base_error);
  }
  return walk;
}

NtfsResult<std::vector<DataRun>> attribute_runs(const NtfsVolume& volume, const AttributeWalk& walk,
                                                const Attribute& attribute) {
  if (!attribute.non_resident) return ntfs_fail("attribute is resident");
  // The largest cluster count whose byte size still fits 64 bits: with 4096-byte clusters this is
  // 2^52 - 1.
  const uint64_t max_clusters = UINT64_MAX / volume.cluster_size();
  // Without a list the attribute's own run list is the whole answer, numbered from its lowest_vcn.
  if (!attribute.via_attribute_list) {
    return decode_data_runs(attribute.run_list(), attribute.lowest_vcn, max_clusters);
  }
  if (attribute.lowest_vcn != 0) return ntfs_fail("attribute is not the first extent of its value");
  std::vector<const Attribute*> extents;
  for (const auto& a : walk.attributes) {
    if (a.type == attribute.type && a.non_resident && a.name == attribute.name) extents.push_back(&a);
  }
  // Extents with equal lowest_vcn keep their list order, so the first one listed is used and the
  // repeat is dropped below.
  std::stable_sort(extents.begin(), extents.end(),
                   [](const Attribute* a, const Attribute* b) { return a->lowest_vcn < b->lowest_vcn; });
  std::vector<DataRun> runs;
  for (const Attribute* x : extents) {
    const uint64_t end = runs.empty() ? 0 : runs.back().end_vcn();
    // With runs up to cluster 100, an extent starting at 50 is skipped whole, and one at 100 is
    // appended. One at 120 is appended too, leaving 100 to 119 unmapped. The result stays sorted,
    // as find_run requires.
    if (!runs.empty() && x->lowest_vcn < end) continue;  // overlapping or repeated extent
    KD_TRY_ASSIGN(auto part, decode_data_runs(x->run_list(), x->lowest_vcn, max_clusters));
    runs.insert(runs.end(), part.begin(), part.end());
  }
  return runs;
}

NtfsResult<AttributeValue> open_attribute_value(const NtfsVolume& volume, const AttributeWalk& walk,
                                                const Attribute& attribute) {
  if (!attribute.non_resident) {
    KD_TRY_ASSIGN(auto v, attribute.resident_value());
    // The bytes are copied, so the opened value does not depend on the record's buffer.
    return AttributeValue::resident(std::vector<uint8_t>(v.begin(), v.end()));
  }
  // Checked here as well because attribute_runs refuses a later extent only when it was reached
  // through a list.
  if (attribute.lowest_vcn != 0) return ntfs_fail("attribute is not the first extent of its value");
  KD_TRY_ASSIGN(auto runs, attribute_runs(volume, walk, attribute));
  const auto kind = attribute.via_attribute_list ? AttributeValue::Kind::NonResidentList
                                                 : AttributeValue::Kind::NonResident;
  // The last argument turns off zeroing past the initialised size for a compressed attribute,
  // whose runs hold encoded bytes that the size does not measure.
  return AttributeValue::non_resident(kind, std::move(runs), attribute.data_size, attribute.initialized_size,
                                      attribute.allocated_size, volume.cluster_size(), volume.volume_size(),
                                      !attribute.compressed());
}

}  // namespace kd::ntfs
