/*
 * Checks how volume heads are classified and which facts are shown for them, using sectors built
 * in memory. The first test calls probe_boot_sector over a table of valid and damaged sectors and
 * compares kind, sector size and volume size. The second goes through probe_volume_head and
 * compares the displayed kind, serial number, label and cluster size. No device is read.
 */
#include "disk/volume_head.h"

#include <gtest/gtest.h>

#include "testing/boot_sectors.h"
#include "volume_open/file_system_table.h"

namespace kd {
namespace {

using testing::exfat_boot_sector;
using testing::fat_boot_sector;
using testing::FatLayout;
using testing::ntfs_boot_sector;

// One sector and the answer expected for it. An empty kind means the sector must be refused, and
// the sizes are then not compared, so such rows leave them at 0.
struct ProbeCase {
  const char* what;
  std::vector<uint8_t> sector;
  std::optional<FileSystemKind> kind;
  uint32_t bytes_per_sector = 0;
  uint64_t size = 0;
};

// Works on its own copy and clears byte 511, the AA of the closing 55 AA, so that nothing else
// distinguishes the sector from a valid one.
std::vector<uint8_t> without_signature(std::vector<uint8_t> s) {
  s[511] = 0;
  return s;
}

TEST(ProbeBootSector, ClassifiesAndRejects) {
  FatLayout fat16;
  fat16.total32 = 100'000;  // total16 is 0: the large form counts
  FatLayout fat12;
  fat12.bits = 12;
  fat12.total16 = 8192;
  FatLayout fat32;
  fat32.bits = 32;
  fat32.total32 = 2'000'000;
  FatLayout no_reserved = fat16;
  no_reserved.reserved = 0;
  FatLayout three_fats = fat16;
  three_fats.fats = 3;
  auto other_label = fat_boot_sector(fat16);
  // Bytes 54 to 61 hold the type label in a FAT12 or FAT16 boot sector. The eight characters are
  // padded with blanks, and the rest of the sector stays a valid FAT16 one.
  std::memcpy(other_label.data() + 54, "FAT99   ", 8);

  // Sizes are sectors times bytes per sector: 2,097,151 x 512 = 1,073,741,312 for the first row.
  // In the overflow row 2^62 sectors of 2^12 bytes would need 2^74 bytes, which does not fit 64
  // bits.
  const ProbeCase cases[] = {
      {"ntfs 1 GiB", ntfs_boot_sector(512, 8, 2'097'151), FileSystemKind::Ntfs, 512, 1'073'741'312},
      {"ntfs 4096-byte sectors", ntfs_boot_sector(4096, 1, 1000), FileSystemKind::Ntfs, 4096, 4'096'000},
      {"ntfs 8192-byte sectors", ntfs_boot_sector(8192, 1, 1000), {}},
      {"ntfs 256-byte sectors", ntfs_boot_sector(256, 1, 1000), {}},
      {"ntfs 0 sectors per cluster", ntfs_boot_sector(512, 0, 1000), {}},
      {"ntfs 3 sectors per cluster", ntfs_boot_sector(512, 3, 1000), {}},
      {"ntfs size overflows", ntfs_boot_sector(4096, 1, uint64_t{1} << 62), {}},
      {"ntfs size 0", ntfs_boot_sector(512, 8, 0), {}},
      {"ntfs without 55 AA", without_signature(ntfs_boot_sector(512, 8, 1000)), {}},
      {"exfat shift 9", exfat_boot_sector(9, 2'097'152), FileSystemKind::ExFat, 512, 1'073'741'824},
      {"exfat shift 12", exfat_boot_sector(12, 1000), FileSystemKind::ExFat, 4096, 4'096'000},
      {"exfat shift 64", exfat_boot_sector(64, 1000), {}},
      {"exfat length 0", exfat_boot_sector(9, 0), {}},
      {"fat16 large total", fat_boot_sector(fat16), FileSystemKind::Fat16, 512, 51'200'000},
      {"fat12", fat_boot_sector(fat12), FileSystemKind::Fat12, 512, 4'194'304},
      {"fat32", fat_boot_sector(fat32), FileSystemKind::Fat32, 512, 1'024'000'000},
      {"fat 0 reserved sectors", fat_boot_sector(no_reserved), {}},
      {"fat 3 FATs", fat_boot_sector(three_fats), {}},
      {"fat unknown type label", other_label, {}},
      {"short span", std::vector<uint8_t>(511, 0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = probe_boot_sector(c.sector);
    // The assertion ends the test on a mismatch, so a present answer below guarantees that c.kind
    // can be read too.
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->bytes_per_sector, c.bytes_per_sector);
    EXPECT_EQ(got->volume_size, c.size);
  }
}

TEST(ProbeVolumeHead, SerialLabelAndClusterSize) {
  FatLayout fat32;
  fat32.bits = 32;
  fat32.total32 = 2'000'000;
  fat32.label = "PHOTOS";
  auto f = probe_volume_head(fat_boot_sector(fat32));
  EXPECT_EQ(f.filesystem, FileSystemKind::Fat32);
  EXPECT_EQ(f.serial_number, "1A2B-3C4D");
  EXPECT_EQ(f.cluster_size, 2048u);
  EXPECT_EQ(f.label, "PHOTOS");

  // The same facts for FAT12, with a serial of 1 to show that leading zeros are kept.
  FatLayout fat12;
  fat12.bits = 12;
  fat12.total16 = 8192;
  fat12.serial = 1;
  f = probe_volume_head(fat_boot_sector(fat12));
  EXPECT_EQ(f.filesystem, FileSystemKind::Fat16);  // FAT12 is listed with FAT16
  EXPECT_EQ(f.serial_number, "0000-0001");
  EXPECT_EQ(f.label, "");  // "NO NAME" is no label

  // Only the high half of this serial is set. It is cut to 32 bits before formatting, so nothing
  // is left to show.
  f = probe_volume_head(ntfs_boot_sector(512, 8, 1000, 0xAABBCCDD00000000));
  EXPECT_EQ(f.filesystem, FileSystemKind::Ntfs);
  EXPECT_EQ(f.serial_number, std::nullopt);  // the low 32 bits are 0
  EXPECT_EQ(f.cluster_size, 4096u);

  // The cluster size comes from two shifts: 512 bytes per sector shifted left by 3 is 4096.
  f = probe_volume_head(exfat_boot_sector(9, 1000, 3));
  EXPECT_EQ(f.filesystem, FileSystemKind::ExFat);
  EXPECT_EQ(f.serial_number, "CAFE-F00D");
  EXPECT_EQ(f.cluster_size, 4096u);

  f = probe_volume_head(testing::ext4_head("rootfs"));
  EXPECT_EQ(f.filesystem, FileSystemKind::Ext4);
  EXPECT_EQ(f.label, "rootfs");
  EXPECT_EQ(f.cluster_size, 4096u);

  // 4,096 bytes are enough to hold an ext superblock, so the answer is Unknown because nothing
  // matches, not because the head is short.
  EXPECT_EQ(probe_volume_head(std::vector<uint8_t>(4096, 0)).filesystem, FileSystemKind::Unknown);
}

}  // namespace
}  // namespace kd
