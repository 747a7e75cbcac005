// Fuzzes the parsers of one file record: header and update sequence, every
// attribute header, resident values, file names, attribute lists, index
// roots and data runs; the first 512 bytes also go to the boot-sector check.
// The in-place reading of the record (record_view.h) must answer as the
// parsed record and its attributes do; a difference stops the run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs/attribute.h"
#include "ntfs/attribute_list.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/boot_sector.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_name.h"
#include "ntfs/file_record.h"
#include "ntfs/index.h"
#include "ntfs/layout.h"
#include "ntfs/record_view.h"

using namespace kd::ntfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 512) (void)parse_ntfs_boot_sector(std::span<const uint8_t>(data, 512));
  // Records of 1 KiB or 4 KiB, as the input's length suggests.
  const size_t record_size = size > 1024 ? 4096 : 1024;
  std::vector<uint8_t> bytes(data, data + std::min(size, record_size));
  bytes.resize(record_size);
  std::vector<uint8_t> fixed = bytes;
  const auto header = check_record_header(fixed, apply_update_sequence(fixed).applied);
  auto rec = parse_file_record(7, std::move(bytes));
  if (header.has_value() != rec.has_value()) __builtin_trap();
  if (!rec) return 0;
  if (fixed != rec->bytes || header->attributes_end != rec->attributes_end() || header->flags != rec->flags) {
    __builtin_trap();
  }
  OwnAttributes own;
  own.read(fixed, *header);
  AttributeWalk walk;
  RecordAttributes it(*rec);
  while (auto a = it.next()) {
    if (!*a) {
      walk.error = (*a).error();
      break;
    }
    walk.attributes.push_back(**a);
  }
  if (own.list.size() != walk.attributes.size() || own.error != walk.error.has_value()) __builtin_trap();
  for (size_t i = 0; i < own.list.size(); ++i) {
    const AttributeRef& r = own.list[i];
    const Attribute& a = walk.attributes[i];
    if (r.type != a.type || r.bytes.size() != a.bytes.size() || r.value_size() != a.value_size() ||
        r.resident_value().has_value() != a.resident_value().has_value() || r.run_list().size() != a.run_list().size()) {
      __builtin_trap();
    }
  }
  if (!own.has_attribute_list) {
    auto want = preferred_file_name(walk);
    auto got = own.preferred_file_name();
    if (got.has_value() != (want && *want)) __builtin_trap();
    if (got && parse_file_name(*got)->name != (*want)->name) __builtin_trap();
    if (own.standard_information().has_value() != read_standard_information(walk).has_value()) __builtin_trap();
    if ((own.find_unnamed(kAttrData) == nullptr) != (walk.find(kAttrData) == nullptr)) __builtin_trap();
  }
  for (const Attribute& at : walk.attributes) {
    (void)at.name_utf8();
    if (at.non_resident) {
      (void)decode_data_runs(at.run_list(), at.lowest_vcn, UINT64_MAX / 4096);
      continue;
    }
    auto v = at.resident_value();
    if (!v) continue;
    switch (at.type) {
      case kAttrFileName:
        if (auto f = parse_file_name(*v)) (void)f->name_utf8();
        break;
      case kAttrAttributeList:
        (void)parse_attribute_list(*v);
        break;
      case kAttrIndexRoot:
        (void)parse_index_root(*v);
        break;
      default:
        break;
    }
  }
  return 0;
}
