// The in-place reading of a record's own attributes must answer exactly as
// the parsed FileRecord and AttributeWalk do (the MFT pass uses one or the
// other per record, and its entries must not depend on which): every record
// of a real volume, and damaged copies of them (bytes changed in the header
// and the attribute area, at spread positions), read both ways.
#include <gtest/gtest.h>

#include "device/device_reader.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/file_name.h"
#include "ntfs/layout.h"
#include "ntfs/record_view.h"
#include "ntfs/testdata/ntfs_fixtures.h"
#include "ntfs/volume.h"

namespace kd::ntfs {
namespace {

// Compares the two readings of one record's bytes as on disk; gives a
// description of the first difference, empty when there is none.
std::string differences(const NtfsVolume& volume, const ByteReader& stream, uint64_t n, std::vector<uint8_t> raw) {
  std::vector<uint8_t> fixed = raw;
  const bool applied = fixed.size() >= 48 && apply_update_sequence(fixed).applied;
  const auto header = check_record_header(fixed, applied);
  auto rec = volume.parse_record(n, std::move(raw));
  if (header.has_value() != rec.has_value()) return "header accepted by one reading only";
  if (!rec) return {};
  if (header->flags != rec->flags || header->sequence != rec->sequence ||
      header->base_reference != rec->base_reference || header->first_attribute != rec->first_attribute_offset ||
      header->attributes_end != rec->attributes_end()) {
    return "header fields differ";
  }
  if (fixed != rec->bytes) return "fixed-up bytes differ";
  OwnAttributes own;
  own.read(fixed, *header);
  std::vector<Attribute> attrs;
  bool error = false;
  RecordAttributes it(*rec);
  while (auto a = it.next()) {
    if (!*a) {
      error = true;
      break;
    }
    attrs.push_back(std::move(**a));
  }
  if (own.error != error || own.list.size() != attrs.size()) return "attribute walks differ";
  bool list = false;
  for (size_t i = 0; i < attrs.size(); ++i) {
    const Attribute& a = attrs[i];
    const AttributeRef& r = own.list[i];
    list |= a.type == kAttrAttributeList;
    if (r.type != a.type || r.non_resident != a.non_resident || r.bytes.size() != a.bytes.size() ||
        r.value_size() != a.value_size() || r.name_length != a.name.size() || r.unnamed() != a.name.empty()) {
      return "attribute " + std::to_string(i) + " differs";
    }
    const auto rv = r.resident_value();
    const auto av = a.resident_value();
    if (rv.has_value() != av.has_value() || (rv && !std::equal(rv->begin(), rv->end(), av->begin(), av->end()))) {
      return "resident value of attribute " + std::to_string(i) + " differs";
    }
    const auto rl = r.run_list();
    const auto al = a.run_list();
    if (!std::equal(rl.begin(), rl.end(), al.begin(), al.end())) return "run list differs";
    if (a.non_resident && r.lowest_vcn() != a.lowest_vcn) return "lowest vcn differs";
  }
  if (own.has_attribute_list != list) return "attribute list flag differs";
  if (list) return {};  // such records take the full walk in the scan
  const AttributeWalk walk = walk_attributes(volume, stream, *rec);
  auto want = preferred_file_name(walk);
  const auto got = own.preferred_file_name();
  const bool want_name = want && *want;
  if (got.has_value() != want_name) return "file name found by one reading only";
  if (got) {
    auto parsed = parse_file_name(*got);
    if (!parsed || parsed->name != (*want)->name || parsed->parent_reference != (*want)->parent_reference ||
        parsed->data_size != (*want)->data_size || parsed->created != (*want)->created) {
      return "file names differ";
    }
  }
  auto si = read_standard_information(walk);
  const auto times = own.standard_information();
  if (si.has_value() != times.has_value()) return "standard information found by one reading only";
  if (si && (si->created != times->created || si->modified != times->modified)) return "times differ";
  const Attribute* data = walk.find(kAttrData);
  const AttributeRef* ref = own.find_unnamed(kAttrData);
  if ((data == nullptr) != (ref == nullptr)) return "unnamed $DATA found by one reading only";
  if (data && data->value_size() != ref->value_size()) return "data sizes differ";
  return {};
}

TEST(NtfsRecordView, AnswersAsTheParsedRecordOnRealAndDamagedRecords) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  for (const auto& image : {fx->base, fx->list_truncated, fx->usa_broken}) {
    const uint64_t len = std::filesystem::file_size(image);
    auto reader = open_device_reader(image.string(), len, 0);
    ASSERT_TRUE(reader.has_value());
    auto volume = open_ntfs_volume(*reader);
    ASSERT_TRUE(volume.has_value());
    uint64_t compared = 0, changed = 0;
    uint32_t seed = 12345;
    const auto next = [&] {
      seed = seed * 1103515245u + 12345u;
      return seed >> 8;
    };
    for (uint64_t n = 0; n < volume->mft_record_count(); ++n) {
      auto raw = volume->read_record_bytes(*reader, n);
      if (!raw || raw->size() < 48 || std::memcmp(raw->data(), "FILE", 4) != 0) continue;
      EXPECT_EQ(differences(*volume, *reader, n, *raw), "") << image.filename() << " record " << n;
      ++compared;
      // Damaged copies: one to three bytes set to a value that breaks
      // lengths and offsets (0, 0xFF, a small number, a random byte), in
      // the header or anywhere up to the bytes in use.
      const size_t used = std::min<size_t>(raw->size(), le32(*raw, 0x18) + 8);
      for (int k = 0; k < 48; ++k) {
        std::vector<uint8_t> bad = *raw;
        const int bytes = 1 + static_cast<int>(next() % 3);
        for (int b = 0; b < bytes; ++b) {
          const size_t at = next() % 4 == 0 ? 4 + next() % 44 : next() % used;
          const uint8_t values[] = {0, 0xFF, 0x01, 0x08, 0x10, 0x42, static_cast<uint8_t>(next())};
          bad[at] = values[next() % 7];
        }
        const std::string d = differences(*volume, *reader, n, bad);
        EXPECT_EQ(d, "") << image.filename() << " record " << n << " damaged copy " << k;
        if (!d.empty()) break;
        ++changed;
      }
    }
    EXPECT_GT(compared, 30u) << image.filename();
    EXPECT_GT(changed, 30u * 48) << image.filename();
  }
}

}  // namespace
}  // namespace kd::ntfs
