// The attributes of a file in order, following its $ATTRIBUTE_LIST into the
// extension records it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/byte_reader.h"
#include "ntfs/attribute.h"
#include "ntfs/attribute_value.h"
#include "ntfs/file_record.h"
#include "ntfs/volume.h"

namespace kd::ntfs {

struct AttributeWalk {
  std::vector<Attribute> attributes;  // in order, up to the first item that could not be read
  std::optional<NtfsError> error;     // that item's error; the walk ended there
  bool has_attribute_list = false;

  // The first attribute of `type` named exactly `name`, before the walk's error.
  const Attribute* find(uint32_t type, std::u16string_view name = {}) const;
  // The first attribute of `type`, whatever its name.
  const Attribute* find_any_name(uint32_t type) const;
};

// Walks the attributes of a base record.  Without an attribute list: the
// record's own attributes in record order.  With one: the attributes it
// lists, in list order, each taken from the base record or from an
// extension record; an extension record is accepted only when its base
// reference names this record (entries in other records are passed over).
// The first attribute, list entry or extension record that cannot be read
// ends the walk with its error.
AttributeWalk walk_attributes(const NtfsVolume& volume, const ByteReader& stream, const FileRecord& base);

// Opens the value of an attribute of the walk.  A non-resident attribute
// reached through an attribute list is joined with its other extents (same
// type and name) from the walk, in cluster order.  Fails for an extent that
// is not the first one, or run lists that cannot be decoded.
NtfsResult<AttributeValue> open_attribute_value(const NtfsVolume& volume, const AttributeWalk& walk,
                                                const Attribute& attribute);

// The data runs of a non-resident attribute's value, all extents joined.
NtfsResult<std::vector<DataRun>> attribute_runs(const NtfsVolume& volume, const AttributeWalk& walk,
                                                const Attribute& attribute);

}  // namespace kd::ntfs
