/*
 * Checks that a FAT boot sector is turned into the right type, layout and cluster positions, and
 * that allocation-table entries are unpacked correctly. Each test patches bytes of an in-memory
 * FAT16 volume, wraps them in a reader and parses that. The parsed parameters keep a pointer to
 * the reader, so it must stay alive while entries are read through them.
 */
#include "fat/fat_params.h"

#include <gtest/gtest.h>

#include "fat/fat_test_image.h"

namespace kd {
namespace {

using testing::put16;
using testing::put32;

// type is compared only when ok is true, and error only when it is false; the other one is a
// filler.
struct BootCase {
  const char* what;
  void (*edit)(std::vector<uint8_t>&);
  bool ok;
  FatType type;
  const char* error;
};

std::vector<uint8_t> fat16_boot() { return testing::Fat16Image().bytes; }

TEST(FatBootSector, RecognisesTypesAndRefusesBadSectors) {
  // With the 16-bit size at 19 set to 3034 sectors, the 34 sectors before cluster 2 leave 3,000
  // one-sector clusters, hence FAT12 despite the label.
  const BootCase cases[] = {
      {"FAT16 label, 4,966 clusters", [](std::vector<uint8_t>&) {}, true, FatType::Fat16, ""},
      {"FAT16 label, 3,000 data clusters is FAT12",
       [](std::vector<uint8_t>& b) { put16(b, 19, 3034); }, true, FatType::Fat12, ""},
      {"FAT12 label with many clusters is FAT16", [](std::vector<uint8_t>& b) { std::memcpy(&b[54], "FAT12   ", 8); },
       true, FatType::Fat16, ""},
      {"FAT32 label at 82 decides alone",
       [](std::vector<uint8_t>& b) {
         std::memset(&b[54], 0, 8);
         std::memcpy(&b[82], "FAT32   ", 8);
       },
       true, FatType::Fat32, ""},
      {"no label", [](std::vector<uint8_t>& b) { std::memset(&b[54], ' ', 8); }, false, FatType::Fat12,
       "unsupported filesystem: boot sector type field is neither FAT12, FAT16 nor FAT32"},
      {"zero bytes per sector", [](std::vector<uint8_t>& b) { put16(b, 11, 0); }, false, FatType::Fat12,
       "corrupt structure: boot sector has a zero field that must be nonzero"},
      {"zero sectors per cluster", [](std::vector<uint8_t>& b) { b[13] = 0; }, false, FatType::Fat12,
       "corrupt structure: boot sector has a zero field that must be nonzero"},
      {"zero FATs", [](std::vector<uint8_t>& b) { b[16] = 0; }, false, FatType::Fat12,
       "corrupt structure: boot sector has a zero field that must be nonzero"},
  };
  for (const auto& c : cases) {
    // A fresh image for each case, so that edits do not add up.
    auto bytes = fat16_boot();
    c.edit(bytes);
    MemoryReader r(bytes);
    auto p = parse_fat_boot_sector(r);
    ASSERT_EQ(p.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(p->fat_type, c.type) << c.what;
    } else {
      EXPECT_EQ(p.error().text(), c.error) << c.what;
    }
  }
}

TEST(FatBootSector, ThirtyTwoBitFieldsAndPlacement) {
  auto b = fat16_boot();
  std::memset(&b[54], 0, 8);
  std::memcpy(&b[82], "FAT32   ", 8);
  // The 16-bit totals at 19 and 22 are zeroed so that the 32-bit ones at 32 and 36 count; 81920
  // would not fit in 16 bits.
  put16(b, 19, 0);
  put32(b, 32, 81920);
  put16(b, 22, 0);
  put32(b, 36, 630);
  put32(b, 44, 2);
  put16(b, 14, 32);
  b[16] = 2;
  put16(b, 17, 0);
  MemoryReader r(b);
  auto p = parse_fat_boot_sector(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->total_sectors, 81920u);
  EXPECT_EQ(p->fat_size, 630u);
  EXPECT_EQ(p->root_cluster, 2u);
  // Data start at sector 32 + 2 * 630 = 1292; cluster 10 lies eight one-sector clusters further
  // on, at 1300.
  EXPECT_EQ(fat_cluster_offset(*p, 2), (32u + 2 * 630) * 512u);
  EXPECT_EQ(fat_cluster_offset(*p, 10), (32u + 2 * 630 + 8) * 512u);

  // FAT16 with a fixed root directory of 16 entries: one sector of root.
  auto b16 = fat16_boot();
  MemoryReader r16(b16);
  auto p16 = parse_fat_boot_sector(r16);
  ASSERT_TRUE(p16);
  EXPECT_EQ(p16->root_dir_offset(), 33u * 512);
  EXPECT_EQ(fat_cluster_offset(*p16, 2), 34u * 512);
  // Numbering starts at 2, so 4,966 clusters end at 4967.
  EXPECT_EQ(p16->max_cluster(), 4966u + 1);
}

TEST(FatBootSector, ShortReadIsAnIoError) {
  MemoryReader r(std::vector<uint8_t>(100, 0));
  auto p = parse_fat_boot_sector(r);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), ErrorKind::Io);
}

TEST(FatEntry, Fat12PacksTwelveBitEntries) {
  auto b = fat16_boot();
  put16(b, 19, 3034);  // FAT12
  // Cluster 3: the 16 bits at FAT + 4, upper 12 bits; cluster 4: FAT + 6, lower 12.
  put16(b, 512 + 4, 0xABC0 | 0x7);
  // An entry starts at byte cluster * 3 / 2, so 3 gives 4 and 4 gives 6. The spare digits 7 and 5
  // belong to clusters 2 and 5 and must not leak into the results.
  put16(b, 512 + 6, 0x5DEF);
  MemoryReader r(b);
  auto p = parse_fat_boot_sector(r);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->fat_type, FatType::Fat12);
  EXPECT_EQ(*fat_entry(*p, 3), 0xABCu);
  EXPECT_EQ(*fat_entry(*p, 4), 0xDEFu);
}

TEST(FatEntry, Fat32ClearsTopBits) {
  auto b = fat16_boot();
  std::memset(&b[54], 0, 8);
  std::memcpy(&b[82], "FAT32   ", 8);
  put32(b, 512 + 4 * 5, 0xF0000006);
  MemoryReader r(b);
  auto p = parse_fat_boot_sector(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(*fat_entry(*p, 5), 6u);
}

}  // namespace
}  // namespace kd
