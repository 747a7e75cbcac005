// Boot sectors built byte by byte, for probe and enumeration tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kd::testing {

void put_le(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t width);

// 512 bytes with 0x55 0xAA, "NTFS    ", bytes per sector, sectors per
// cluster, total sectors at 40 and the 64-bit serial at 72.
std::vector<uint8_t> ntfs_boot_sector(uint16_t bytes_per_sector, uint8_t sectors_per_cluster,
                                      uint64_t total_sectors, uint64_t serial = 0x1122334455667788);

// FAT12/16 ("FAT12   "/"FAT16   " at 54) or FAT32 ("FAT32   " at 82) with an
// extended boot record (0x29) holding serial and label.
struct FatLayout {
  int bits = 16;  // 12, 16 or 32
  uint16_t bytes_per_sector = 512;
  uint8_t sectors_per_cluster = 4;
  uint16_t reserved = 1;
  uint8_t fats = 2;
  uint16_t total16 = 0;
  uint32_t total32 = 0;
  uint32_t serial = 0x1A2B3C4D;
  std::string label = "NO NAME";
};
std::vector<uint8_t> fat_boot_sector(const FatLayout& s);

// "EXFAT   " with the volume length (sectors) at 72, serial at 100 and the
// two shifts at 108 and 109.
std::vector<uint8_t> exfat_boot_sector(uint8_t bytes_shift, uint64_t length_sectors,
                                       uint8_t cluster_shift = 3, uint32_t serial = 0xCAFEF00D);

// 2,048 bytes: no boot sector, an ext4 superblock at 1,024 with a label.
std::vector<uint8_t> ext4_head(const std::string& label);

}  // namespace kd::testing
