// Byte-level checks of the structures a damaged volume can break: boot
// sectors, record headers and update sequences, attribute headers, data runs.
#include <gtest/gtest.h>

#include <cstring>

#include "ntfs/attribute.h"
#include "ntfs/attribute_list.h"
#include "ntfs/boot_sector.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_record.h"

namespace kd::ntfs {
namespace {

// The put helpers copy in the machine's own byte order, which matches the on-disk form on a
// little-endian host. They check no bounds, so offset plus width must stay inside the buffer.
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) { std::memcpy(b.data() + off, &v, 2); }
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
uint16_t le16_at(const std::vector<uint8_t>& b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }
void put64(std::vector<uint8_t>& b, size_t off, uint64_t v) { std::memcpy(b.data() + off, &v, 8); }

// The accepted sector that the refusal cases start from: 512-byte sectors times 8 make 4096-byte
// clusters. Its 65535 sectors hold 8191 whole clusters, so the MFT at cluster 4 lies well inside
// the volume.
std::vector<uint8_t> boot_sector() {
  std::vector<uint8_t> s(512);
  std::memcpy(s.data() + 3, "NTFS    ", 8);
  put16(s, 0x0B, 512);
  s[0x0D] = 8;
  put64(s, 0x28, 65535);
  put64(s, 0x30, 4);
  put64(s, 0x38, 2);
  s[0x40] = 0xF6;  // 2^10 bytes per record
  // A positive size counts clusters, so index records are one cluster, 4096 bytes. 0xF6 above is
  // -10 as a signed byte, and a negative size gives the power of two instead.
  s[0x44] = 1;
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

TEST(NtfsBootSector, AcceptsAndRefuses) {
  auto ok = parse_ntfs_boot_sector(boot_sector());
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->cluster_size, 4096u);
  EXPECT_EQ(ok->file_record_size, 1024u);
  EXPECT_EQ(ok->index_record_size, 4096u);
  EXPECT_EQ(ok->volume_size, 65535u * 512);

  struct Case {
    const char* what;
    size_t off;
    std::vector<uint8_t> bytes;
    bool accepted;
    uint32_t cluster_size;
    uint32_t record_size;
  };
  // Each row patches one field of the accepted sector, so that field decides the outcome. 0xF4 is
  // -12 as a signed byte: 2^12 sectors of 512 bytes make 2 MiB clusters, which pass, while 0xF3
  // would make 4 MiB and is refused. The sizes in refused rows are not compared.
  const Case cases[] = {
      {"no signature", 3, {'F', 'A', 'T'}, false, 0, 0},
      {"sector size 0", 0x0B, {0, 0}, false, 0, 0},
      {"sector size 1000", 0x0B, {0xE8, 0x03}, false, 0, 0},
      {"sectors per cluster 0", 0x0D, {0}, false, 0, 0},
      {"sectors per cluster 3", 0x0D, {3}, false, 0, 0},
      {"large-cluster form: 2^12 sectors", 0x0D, {0xF4}, true, 2u << 20, 1024},
      {"large-cluster form: 2^13 sectors", 0x0D, {0xF3}, false, 0, 0},
      {"no sectors", 0x28, {0, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},
      {"MFT past the end", 0x30, {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}, false, 0, 0},
      {"record size 0", 0x40, {0}, false, 0, 0},
      {"record size 2^-3", 0x40, {0xFD}, false, 0, 0},
      {"record of one cluster", 0x40, {1}, true, 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = boot_sector();
    std::copy(c.bytes.begin(), c.bytes.end(), s.begin() + static_cast<ptrdiff_t>(c.off));
    auto r = parse_ntfs_boot_sector(s);
    ASSERT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().text());
    if (r) {
      EXPECT_EQ(r->cluster_size, c.cluster_size);
      EXPECT_EQ(r->file_record_size, c.record_size);
    }
  }
  EXPECT_FALSE(parse_ntfs_boot_sector(std::vector<uint8_t>(100)).has_value());
}

// A 1 KiB record: header, update sequence of 3 at 0x30, first attribute at 0x38.
std::vector<uint8_t> record(uint16_t usn = 7) {
  // The count of 3 is the sequence number plus one saved word for each of the two 512-byte
  // strides. The array therefore ends at 0x30 + 2 * 3 = 0x36, just before the first attribute at
  // 0x38.
  std::vector<uint8_t> r(1024);
  std::memcpy(r.data(), "FILE", 4);
  put16(r, 4, 0x30);
  put16(r, 6, 3);
  put16(r, 0x14, 0x38);
  put16(r, 0x16, 0x0001);
  put32(r, 0x18, 0x60);
  put32(r, 0x1C, 1024);
  put16(r, 0x30, usn);
  put16(r, 0x32, 0xAAAA);  // saved end of stride 0
  put16(r, 0x34, 0xBBBB);  // saved end of stride 1
  // As on disk, both strides end in the sequence number. Applying the update sequence compares
  // these words with it and puts back the ones saved at 0x32 and 0x34.
  put16(r, 510, usn);
  put16(r, 1022, usn);
  // The end marker stands where the first attribute would, so the plain record has no attributes.
  put32(r, 0x38, 0xFFFFFFFF);
  return r;
}

TEST(NtfsFileRecord, FixupsAndHeaderChecks) {
  auto ok = parse_file_record(9, record());
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_FALSE(ok->fixup_mismatch);
  EXPECT_EQ(le16_at(ok->bytes, 510), 0xAAAA);
  EXPECT_EQ(le16_at(ok->bytes, 1022), 0xBBBB);
  EXPECT_TRUE(ok->in_use());

  // The second stride ends in 0x1234 instead of 7, as after a write that reached only part of the
  // record. That is flagged, not refused, and the saved word is still restored.
  auto torn = record();
  put16(torn, 1022, 0x1234);
  auto t = parse_file_record(9, torn);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->fixup_mismatch);
  EXPECT_EQ(le16_at(t->bytes, 1022), 0xBBBB);

  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    const char* text;
  };
  // A count of 5 covers four strides, but the record has two. An array at 508 would end at 514,
  // past the first stride; an attribute at 1020 leaves fewer than 8 bytes of the 1024; and one at
  // 0x30 starts before the array's end at 0x36.
  const Case cases[] = {
      {"no signature", [](auto& b) { b[0] = 'X'; }, "has no FILE signature"},
      {"BAAD", [](auto& b) { std::memcpy(b.data(), "BAAD", 4); }, "marked bad"},
      {"sequence count wrong", [](auto& b) { put16(b, 6, 5); }, "update sequence"},
      {"sequence array past the first stride", [](auto& b) { put16(b, 4, 508); }, "update sequence"},
      {"first attribute outside", [](auto& b) { put16(b, 0x14, 1020); }, "first attribute"},
      {"first attribute inside the array", [](auto& b) { put16(b, 0x14, 0x30); }, "first attribute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = record();
    c.damage(b);
    auto r = parse_file_record(9, b);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("record 9"), std::string::npos);
  }
}

TEST(NtfsAttribute, HeaderBoundsAreChecked) {
  // One resident attribute of 0x28 bytes with a 4-unit name and a 6-byte value.
  auto base = record();
  // The attribute spans 0x38 to 0x60, where the end marker follows. Inside it the name is the
  // single unit "S" at 0x18, and the 6-byte value runs from 0x20 to 0x26, within the length of
  // 0x28. The bytes in use grow to 0x68 to take in the marker.
  put32(base, 0x38, 0x80);
  put32(base, 0x3C, 0x28);
  base[0x38 + 9] = 1;       // name length
  put16(base, 0x38 + 10, 0x18);
  put16(base, 0x38 + 0x18, u'S');
  put32(base, 0x38 + 16, 6);
  put16(base, 0x38 + 20, 0x20);
  put32(base, 0x60, 0xFFFFFFFF);
  put32(base, 0x18, 0x68);
  {
    auto rec = parse_file_record(1, base);
    ASSERT_TRUE(rec.has_value());
    RecordAttributes it(*rec);
    auto a = it.next();
    ASSERT_TRUE(a && a->has_value());
    EXPECT_EQ((*a)->name_utf8(), "S");
    EXPECT_EQ((*a)->resident_value()->size(), 6u);
    // The end marker yields an empty optional, which differs from an optional holding an error.
    EXPECT_FALSE(it.next().has_value());
  }
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    const char* text;
  };
  // Against the length of 40 bytes, a 40-unit name would end at 24 + 80 = 104 and a 100-byte value
  // at 32 + 100 = 132. The last row only sets the non-resident flag, whose longer header does not
  // fit in 40 bytes.
  const Case cases[] = {
      {"length 8", [](auto& b) { put32(b, 0x3C, 8); }, "invalid length"},
      {"length past the record", [](auto& b) { put32(b, 0x3C, 0x1000); }, "invalid length"},
      {"name past the attribute", [](auto& b) { b[0x38 + 9] = 40; }, "name outside"},
      {"value past the attribute", [](auto& b) { put32(b, 0x38 + 16, 100); }, "lies outside"},
      {"non-resident header too short", [](auto& b) { b[0x38 + 8] = 1; }, "too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = base;
    c.damage(b);
    auto rec = parse_file_record(1, b);
    ASSERT_TRUE(rec.has_value());
    RecordAttributes it(*rec);
    auto a = it.next();
    ASSERT_TRUE(a.has_value());
    // A bad value range shows up only when the value is asked for, since the attribute itself
    // still parses; the other rows fail in the parse. Either error text is accepted here.
    std::string text = a->has_value() ? ((*a)->resident_value() ? "" : (*a)->resident_value().error().text())
                                      : a->error().text();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // After an unreadable header there is no trusted length to step by, so the iterator must stop.
    if (!a->has_value()) {
      EXPECT_FALSE(it.next().has_value());
    }
  }
}

TEST(NtfsDataRuns, DecodesAndRefuses) {
  // The cluster limit keeps a cluster number times 4096 within 64 bits.
  const uint64_t max = UINT64_MAX / 4096;
  // 8 clusters at 0x1000, a sparse run of 4, 2 clusters at 0x1000 - 0x10.
  auto runs = decode_data_runs(std::vector<uint8_t>{0x21, 0x08, 0x00, 0x10, 0x01, 0x04, 0x11, 0x02, 0xF0, 0x00}, 5, max);
  ASSERT_TRUE(runs.has_value()) << runs.error().text();
  ASSERT_EQ(runs->size(), 3u);
  // The list starts at VCN 5, so its runs cover 5 to 12, 13 to 16 and 17 to 18. The sparse run has
  // no offset field and leaves the base alone: 0xF0 is -16, taken from 0x1000, which gives 0x0FF0.
  EXPECT_EQ((*runs)[0].vcn, 5u);
  EXPECT_EQ((*runs)[0].lcn, 0x1000u);
  EXPECT_TRUE((*runs)[1].sparse);
  EXPECT_EQ((*runs)[1].byte_position(4096), 0u);
  EXPECT_EQ((*runs)[2].vcn, 17u);
  EXPECT_EQ((*runs)[2].lcn, 0x0FF0u);
  EXPECT_EQ(find_run(*runs, 16), &(*runs)[1]);
  EXPECT_EQ(find_run(*runs, 19), nullptr);
  EXPECT_EQ(find_run(*runs, 4), nullptr);

  // The header's low nibble is the width of the length field and its high nibble that of the
  // offset. So 0x31 announces three offset bytes where one is left, and 0xF0 as a first offset
  // means cluster -16.
  const std::vector<std::vector<uint8_t>> bad = {
      {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1},   // length field of 9 bytes
      {0x90, 1},                              // offset field of 9 bytes, no length
      {0x11, 0x00, 0x05},                     // length 0
      {0x11, 0x01, 0xF0},                     // first cluster negative
      {0x31, 0x01, 0x00},                     // cut by the end of the list
      {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},  // past the addressable clusters
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_data_runs(b, 0, max).has_value());
  EXPECT_TRUE(decode_data_runs(std::vector<uint8_t>{}, 0, max)->empty());
}

TEST(NtfsAttributeList, EntriesAndTruncation) {
  std::vector<uint8_t> v(64);
  for (size_t e = 0; e < 2; ++e) {
    const size_t p = e * 32;
    put32(v, p, 0x80);
    put16(v, p + 4, 32);
    v[p + 6] = 1;
    v[p + 7] = 26;
    put64(v, p + 8, e * 100);
    // The sequence number 3 sits in the top 16 bits of the reference, so record_number() has to
    // mask it off to give 41 for the second entry.
    put64(v, p + 16, (uint64_t{3} << 48) | (40 + e));
    put16(v, p + 24, static_cast<uint16_t>(e));
    put16(v, p + 26, u'x');
  }
  auto all = parse_attribute_list(v);
  EXPECT_FALSE(all.error.has_value());
  ASSERT_EQ(all.entries.size(), 2u);
  EXPECT_EQ(all.entries[1].record_number(), 41u);
  EXPECT_EQ(all.entries[1].starting_vcn, 100u);
  EXPECT_EQ(all.entries[1].name, std::vector<uint16_t>{u'x'});
  // The cut leaves 54 - 32 = 22 bytes of the second 32-byte entry. The first entry must survive
  // next to the error.
  auto cut = parse_attribute_list(std::span<const uint8_t>(v).first(54));
  EXPECT_EQ(cut.entries.size(), 1u);
  ASSERT_TRUE(cut.error.has_value());
  EXPECT_NE(cut.error->text().find("truncated"), std::string::npos);
}

}  // namespace
}  // namespace kd::ntfs
