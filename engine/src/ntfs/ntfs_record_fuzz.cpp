// Fuzzes the parsers of one file record: header and update sequence, every
// attribute header, resident values, file names, attribute lists, index
// roots and data runs; the first 512 bytes also go to the boot-sector check.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs/attribute.h"
#include "ntfs/attribute_list.h"
#include "ntfs/boot_sector.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_name.h"
#include "ntfs/file_record.h"
#include "ntfs/index.h"
#include "ntfs/layout.h"

using namespace kd::ntfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 512) (void)parse_ntfs_boot_sector(std::span<const uint8_t>(data, 512));
  // Records of 1 KiB or 4 KiB, as the input's length suggests.
  const size_t record_size = size > 1024 ? 4096 : 1024;
  std::vector<uint8_t> bytes(data, data + std::min(size, record_size));
  bytes.resize(record_size);
  auto rec = parse_file_record(7, std::move(bytes));
  if (!rec) return 0;
  RecordAttributes it(*rec);
  while (auto a = it.next()) {
    if (!*a) break;
    const Attribute& at = **a;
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
