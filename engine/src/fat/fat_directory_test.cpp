/*
 * Checks walk_fat_directory on directories built in memory by the fat_test_image helpers. The
 * tests join 32-byte entries in disk order, walk them and compare the decoded names, clusters,
 * sizes and times. Order matters in these inputs, because long-name parts belong to the short
 * entry that follows them.
 */
#include "fat/fat_directory.h"

#include <gtest/gtest.h>

#include "fat/fat_test_image.h"

namespace kd {
namespace {

using testing::append;
using testing::long_name_entries;
using testing::short_entry;

TEST(FatDirectory, NamesFromLongPartsShortEntriesAndLabels) {
  std::vector<uint8_t> d;
  append(d, long_name_entries(u"Vacation photo 2019.jpeg", /*deleted=*/true));
  append(d, short_entry("VACATI~1JPE", 0x20, 5, 3000, 0x5284, 0x6000, true));
  // The deletion mark is written as the first name byte here, and no long-name parts come before
  // it, so the name has to come from the short entry.
  append(d, short_entry("\xE5OLIDAY JPG", 0x20, 9, 10));
  // A part whose first unit ends the name: the short name is used.
  std::vector<uint8_t> ended = long_name_entries(u"x");
  // Offset 1 holds the first of a part's 13 name units, so the long name comes out empty.
  testing::put16(ended, 1, 0xFFFF);
  append(d, ended);
  append(d, short_entry("SHORT   TXT", 0x20, 11, 1));
  // A volume label between parts and the entry discards the parts.
  append(d, long_name_entries(u"lost name.txt"));
  // Attribute 0x08 without the directory bit 0x10 is a label: it clears the pending parts and
  // gives no entry of its own.
  append(d, short_entry("LABEL", 0x08, 0, 0));
  append(d, short_entry("AFTER   TXT", 0x20, 12, 1));
  // A surrogate pair is one character; a lone surrogate becomes "_".
  append(d, long_name_entries(u"a\U0001F600b\xD800" u"c"));
  append(d, short_entry("EMOJI", 0x20, 13, 1));
  // Date and time are both zero, which must give no modified time rather than the start of 1980.
  append(d, short_entry("SUBDIR", 0x10, 14, 0, 0, 0, true));

  const auto entries = walk_fat_directory(d);
  // Eight short entries would be too many: the label and the long-name parts add nothing, which
  // leaves six.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].name, "Vacation photo 2019.jpeg");
  EXPECT_TRUE(entries[0].deleted);
  EXPECT_EQ(entries[0].size, 3000u);
  EXPECT_EQ(entries[0].first_cluster, 5u);
  EXPECT_EQ(entries[1].name, "_OLIDAY.JPG");
  EXPECT_TRUE(entries[1].deleted);
  // Only a deleted short name lost its first letter; a long name keeps all.
  EXPECT_TRUE(entries[1].first_letter_unknown);
  EXPECT_FALSE(entries[0].first_letter_unknown);
  EXPECT_FALSE(entries[2].first_letter_unknown);
  EXPECT_EQ(entries[2].name, "SHORT.TXT");
  EXPECT_EQ(entries[3].name, "AFTER.TXT");
  EXPECT_EQ(entries[4].name, "a\U0001F600b_c");
  EXPECT_EQ(entries[5].name, "_UBDIR");
  EXPECT_TRUE(entries[5].is_dir);
  EXPECT_FALSE(entries[5].modified.has_value());
}

// Bit 0x08 of byte 12 lowers the base and 0x10 the extension, so 0x18 lowers both. The underscore
// of a deleted entry replaces the first letter whatever the marks say.
TEST(FatDirectory, ShortNamesFollowTheirSmallLetterMarks) {
  struct Case {
    const char* name11;
    uint8_t marks;  // byte 12
    bool deleted;
    const char* shown;
  };
  const Case cases[] = {
      {"SYNTONLYPDF", 0x18, true, "_yntonly.pdf"},   // as fls shows mtools' deleted "syntonly.pdf"
      {"README  MD ", 0x10, true, "_EADME.md"},      // the extension alone
      {"NOTES   TXT", 0x08, false, "notes.TXT"},     // the base alone
      {"B       BIN", 0x18, true, "_.bin"},
      {"A1_B~2  TX9", 0x18, false, "a1_b~2.tx9"},    // only letters change
      {"PLAIN   TXT", 0x00, false, "PLAIN.TXT"},
      {"OTHER   TXT", 0x07, false, "OTHER.TXT"},     // bits that mean nothing here
  };
  for (const auto& c : cases) {
    const auto e = walk_fat_directory([&] {
      auto d = short_entry(c.name11, 0x20, 5, 10, 0, 0, c.deleted);
      // Set after the entry is built, since the arguments given to short_entry do not include byte
      // 12.
      d[12] = c.marks;
      return d;
    }());
    ASSERT_EQ(e.size(), 1u) << c.name11;
    EXPECT_EQ(e[0].name, c.shown) << c.name11;
  }
}

// The cluster number is stored in two halves: 0x0012 at byte 20 and 0x3456 at byte 26. Both are
// nonzero here, so a lost or swapped half changes the result.
TEST(FatDirectory, FirstClusterCombinesHighAndLowWords) {
  const auto e = walk_fat_directory(short_entry("BIG     BIN", 0x20, 0x00123456, 7));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].first_cluster, 0x00123456u);
}

TEST(FatDirectory, EndsAtZeroByteAndIgnoresTrailingPiece) {
  std::vector<uint8_t> d = short_entry("ONE     TXT", 0x20, 3, 1);
  // A whole slot of zeros ends the walk, so the valid entry after it must not appear.
  append(d, std::vector<uint8_t>(32, 0));
  append(d, short_entry("TWO     TXT", 0x20, 4, 1));
  EXPECT_EQ(walk_fat_directory(d).size(), 1u);
  std::vector<uint8_t> t = short_entry("ONE     TXT", 0x20, 3, 1);
  // 50 bytes are one entry and 18 bytes more. The filler is not zero, so the length check, not the
  // end mark, has to stop the walk.
  t.resize(50, 'x');
  EXPECT_EQ(walk_fat_directory(t).size(), 1u);
}

TEST(FatDirectory, Stamps) {
  struct Case {
    uint16_t date, time;
    std::optional<int64_t> want;
  };
  // A date is (year - 1980) << 9 | month << 5 | day, and a time is hour << 11 | minute << 5 |
  // seconds / 2. A seconds field of 30 therefore means 60 and is refused, while 4 means 8 seconds.
  const Case cases[] = {
      {0, 0, std::nullopt},
      {(1 << 9) | (2 << 5) | 29, 0x6000, std::nullopt},  // 29 February 1981
      {(0 << 9) | (2 << 5) | 29, 0, 320630400},          // 29 February 1980
      {(41 << 9) | (13 << 5) | 1, 0, std::nullopt},      // month 13
      {(41 << 9) | (4 << 5) | 31, 0, std::nullopt},      // 31 April
      {(41 << 9) | (1 << 5) | 0, 0, std::nullopt},       // day 0
      {(41 << 9) | (1 << 5) | 1, 24 << 11, std::nullopt},
      {(41 << 9) | (1 << 5) | 1, 60 << 5, std::nullopt},
      {(41 << 9) | (1 << 5) | 1, 30, std::nullopt},
      // 2021-03-04 05:06:08
      {(41 << 9) | (3 << 5) | 4, (5 << 11) | (6 << 5) | 4, 1614834368},
  };
  for (const auto& c : cases) {
    const auto e = walk_fat_directory(short_entry("F       TXT", 0x20, 2, 1, c.date, c.time));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].modified, c.want) << c.date << " " << c.time;
  }
}

}  // namespace
}  // namespace kd
