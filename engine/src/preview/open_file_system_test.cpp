// The opener over the table of file systems: exactly one probe must
// recognise a volume; none, or more than one, is a refusal the preview and
// the scan answer with their own texts.
#include "volume_open/open_file_system.h"

#include <gtest/gtest.h>

#include <cstring>

#include "preview/preview_read.h"
#include "testing/boot_sectors.h"

namespace kd {
namespace {

using testing::put_le;

std::vector<uint8_t> volume_with(std::vector<uint8_t> sector) {
  sector.resize(1 << 20, 0);
  return sector;
}

// An NTFS boot sector the reader accepts (its MFT is not found, which does
// not refuse the volume).
std::vector<uint8_t> ntfs_sector() {
  std::vector<uint8_t> b = testing::ntfs_boot_sector(512, 8, 2048);
  put_le(b, 0x30, 4, 8);  // MFT cluster
  b[0x40] = 0xF6;         // 1,024-byte records
  return b;
}

std::vector<uint8_t> exfat_sector() {
  std::vector<uint8_t> b = testing::exfat_boot_sector(9, 2048);
  put_le(b, 80, 128, 4);  // FAT offset
  put_le(b, 84, 8, 4);    // FAT length
  put_le(b, 88, 256, 4);  // cluster heap offset
  put_le(b, 92, 200, 4);  // cluster count
  put_le(b, 96, 4, 4);    // root cluster
  return b;
}

// A sector that also carries a FAT type field and the BIOS fields FAT needs.
std::vector<uint8_t> with_fat_fields(std::vector<uint8_t> b, size_t label_at, const char* label) {
  put_le(b, 11, 512, 2);
  b[13] = b[13] == 0 ? 1 : b[13];
  b[16] = 2;
  std::memcpy(b.data() + label_at, label, 8);
  return b;
}

TEST(OpenFileSystem, ExactlyOneProbeMustRecognise) {
  const struct {
    const char* what;
    std::vector<uint8_t> sector;
    std::optional<FileSystemKind> kind;
    std::string refusal;  // the refusal's error text
  } cases[] = {
      {"NTFS", ntfs_sector(), FileSystemKind::Ntfs, ""},
      {"FAT16 label, FAT12 by its cluster count", testing::fat_boot_sector({.bits = 16, .total16 = 2048}),
       FileSystemKind::Fat12, ""},
      {"exFAT", exfat_sector(), FileSystemKind::ExFat, ""},
      {"nothing", std::vector<uint8_t>(512, 0), std::nullopt,
       "unsupported filesystem: boot sector FileSystemName field is not EXFAT"},
      {"NTFS with a FAT32 type field", with_fat_fields(ntfs_sector(), 82, "FAT32   "), std::nullopt,
       "unsupported filesystem: the volume is recognised as both NTFS and FAT"},
      {"exFAT with a FAT16 type field", with_fat_fields(exfat_sector(), 54, "FAT16   "), std::nullopt,
       "unsupported filesystem: the volume is recognised as both FAT and exFAT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader volume(volume_with(c.sector));
    auto fs = open_file_system(volume);
    if (c.kind) {
      ASSERT_TRUE(fs) << fs.error().error().text();
      EXPECT_EQ((*fs)->kind(), *c.kind);
      continue;
    }
    ASSERT_FALSE(fs);
    EXPECT_EQ(fs.error().error().text(), c.refusal);
    // The preview of a file found in the records answers with the same text.
    MemoryReader again(volume_with(c.sector));
    const auto answer = preview_volume_file(again, 1 << 20, PreviewRequest{5, 100, "a.txt", FileSource::FatDirectory});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.refusal);
  }
  // None matched: every probe's reason is kept, NTFS's for the scan's log line.
  MemoryReader zeros(std::vector<uint8_t>(4096, 0));
  auto none = open_file_system(zeros);
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().ambiguous());
  ASSERT_NE(none.error().reason(FileSystemKind::Ntfs), nullptr);
  EXPECT_EQ(none.error().reason(FileSystemKind::Ntfs)->detail(), "boot sector has no NTFS signature");
  EXPECT_EQ(none.error().refused.size(), 3u);
}

}  // namespace
}  // namespace kd
