/*
 * Checks the strict boot sector parser and the placement arithmetic on a small synthetic image
 * that each test alters in place. The first test pins the accepted limits and the exact error
 * texts, the second compares computed byte positions with ones worked out by hand.
 */
#include "exfat/exfat_params.h"

#include <gtest/gtest.h>

#include "exfat/exfat_test_image.h"

namespace kd {
namespace {

TEST(ExfatBootSector, AcceptsValidAndRefusesOutOfRangeFields) {
  constexpr const char* kCorrupt =
      "corrupt structure: exFAT boot sector has out-of-spec shift, cluster, or FAT fields";
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(std::vector<uint8_t>&);
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"valid", [](std::vector<uint8_t>&) {}, nullptr},
      {"largest shifts 12 + 13", [](std::vector<uint8_t>& b) { b[108] = 12, b[109] = 13; }, nullptr},
      {"shifts 12 + 14 reach 26", [](std::vector<uint8_t>& b) { b[108] = 12, b[109] = 14; }, kCorrupt},
      {"sector shift 8", [](std::vector<uint8_t>& b) { b[108] = 8; }, kCorrupt},
      {"sector shift 13", [](std::vector<uint8_t>& b) { b[108] = 13; }, kCorrupt},
      {"FAT length 0", [](std::vector<uint8_t>& b) { testing::put32(b, 84, 0); }, kCorrupt},
      {"cluster count 0", [](std::vector<uint8_t>& b) { testing::put32(b, 92, 0); }, kCorrupt},
      {"root cluster 1", [](std::vector<uint8_t>& b) { testing::put32(b, 96, 1); }, kCorrupt},
      {"not EXFAT", [](std::vector<uint8_t>& b) { b[3] = 'N'; },
       "unsupported filesystem: boot sector FileSystemName field is not EXFAT"},
  };
  for (const auto& c : cases) {
    // A fresh image for each case keeps one edit from reaching the next.
    testing::ExfatImage img;
    c.edit(img.bytes);
    MemoryReader r(img.bytes);
    auto p = parse_exfat_boot_sector(r);
    if (!c.error) {
      EXPECT_TRUE(p) << c.what;
    } else {
      // ASSERT rather than EXPECT, because error() may be read only from a refused result.
      ASSERT_FALSE(p) << c.what;
      EXPECT_EQ(p.error().text(), c.error) << c.what;
    }
  }
}

TEST(ExfatBootSector, Placement) {
  testing::ExfatImage img;
  img.bytes[109] = 3;  // 4 KiB clusters
  MemoryReader r(img.bytes);
  auto p = parse_exfat_boot_sector(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cluster_size(), 4096u);
  EXPECT_EQ(exfat_cluster_offset(*p, 2), 16u * 512);
  EXPECT_EQ(exfat_cluster_offset(*p, 5), 16u * 512 + 3 * 4096);
  EXPECT_EQ(p->fat_position(), 8u * 512);
  EXPECT_EQ(p->volume_bytes(), 116u * 512);
  // With the enlarged clusters the heap ends at 417,792, beyond the volume's 59,392 bytes; the
  // parser does not compare the two, so the image is still accepted.
  EXPECT_EQ(p->heap_end(), 16u * 512 + 100 * 4096);
}

}  // namespace
}  // namespace kd
