// Names compared without regard to case: the table read from a volume that
// mkntfs made, tables given as bytes, and UTF-8 names taken as UTF-16.
#include <gtest/gtest.h>

#include "device/device_reader.h"
#include "ntfs/upcase.h"
#include "ntfs/volume.h"
#include "testing/preview_disk.h"
#include "testing/disk_images.h"
#include "testing/test_support.h"

namespace kd::ntfs {
namespace {

std::vector<uint16_t> units(std::u16string_view s) { return {s.begin(), s.end()}; }

TEST(NtfsUpcase, NamesComparedThroughTheTable) {
  // A table that maps every unit up to U+00E9 to itself but é to É; units
  // past its bytes map to themselves.
  std::vector<uint8_t> bytes(2 * 0xEA);
  for (size_t i = 0; i < 0xEA; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(i);
    bytes[2 * i + 1] = static_cast<uint8_t>(i >> 8);
  }
  bytes[2 * 0xE9] = 0xC9;  // é -> É
  const UpcaseTable table = UpcaseTable::from_bytes(bytes);
  const UpcaseTable ascii = UpcaseTable::ascii();
  const struct {
    std::u16string a;
    const char* b;
    bool with_table, with_ascii;
  } rows[] = {
      {u"Zone.Identifier", "zone.IDENTIFIER", false, true},  // no letters upper-cased past the table's end
      {u"\u00C9t\u00E9", "\u00E9T\u00C9", false, false},       // 'T' vs 't' is not in this table
      {u"\u00C9T\u00C9", "\u00E9T\u00E9", true, false},
      {u"abc", "abcd", false, false},
      {u"\U0001F600", "\U0001F600", true, true},  // a surrogate pair
      {u"\uFFFD", "\xFF", true, true},            // an invalid byte is U+FFFD
      {u"", "", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.b);
    EXPECT_EQ(table.names_equal(units(r.a), r.b), r.with_table);
    EXPECT_EQ(ascii.names_equal(units(r.a), r.b), r.with_ascii);
  }
  EXPECT_EQ(utf8_to_utf16_units("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (std::vector<uint16_t>{'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
  // Overlong forms, encoded surrogates and a cut sequence are not characters.
  EXPECT_EQ(utf8_to_utf16_units("\xC0\xAF\xED\xA0\x80\xE2\x82"),
            (std::vector<uint16_t>(7, 0xFFFD)));
}

TEST(NtfsUpcase, ReadFromAVolumeMkntfsMade) {
  KD_REQUIRE_PREVIEW_DISK(disk);
  testing::ScopedSpeedLimit fast(2048);
  const VolumeSource src = disk->ntfs();
  auto dev = open_device_reader(src.device_path, src.size_bytes, src.base_offset);
  ASSERT_TRUE(dev) << dev.error().text();
  auto volume = open_ntfs_volume(*dev);
  ASSERT_TRUE(volume) << volume.error().text();
  auto table = read_upcase_table(*volume, *dev);
  ASSERT_TRUE(table) << table.error().text();
  const struct {
    uint16_t unit, upper;
  } rows[] = {{'a', 'A'}, {'Z', 'Z'}, {'1', '1'}, {0xE9, 0xC9}, {0x3B1, 0x391}, {0x44F, 0x42F}};
  for (const auto& r : rows) EXPECT_EQ(table->upper(r.unit), r.upper) << std::hex << r.unit;
  EXPECT_TRUE(table->names_equal(units(u"\u00C9T\u00C9.txt"), "\u00E9t\u00E9.TXT"));
}

}  // namespace
}  // namespace kd::ntfs
