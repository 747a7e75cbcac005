/*
 * Builds minimal volume heads in zeroed buffers, writing only the signature, sizes, serial and
 * label fields at their fixed offsets. Fields not written stay zero, so these are heads to
 * recognise, not volumes to mount.
 */
#include "testing/boot_sectors.h"

#include <cstring>

namespace kd::testing {

// Overwrites in place and never grows b, so at + width must fit. For example, 512 with width 2
// becomes 00 02.
void put_le(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

static void put_text(std::vector<uint8_t>& b, size_t at, const std::string& t) {
  std::memcpy(b.data() + at, t.data(), t.size());
}

std::vector<uint8_t> ntfs_boot_sector(uint16_t bps, uint8_t spc, uint64_t total, uint64_t serial) {
  std::vector<uint8_t> b(512, 0);
  b[0] = 0xEB, b[1] = 0x52, b[2] = 0x90;
  put_text(b, 3, "NTFS    ");
  put_le(b, 11, bps, 2);
  b[13] = spc;
  put_le(b, 40, total, 8);
  put_le(b, 72, serial, 8);
  b[510] = 0x55, b[511] = 0xAA;
  return b;
}

std::vector<uint8_t> fat_boot_sector(const FatLayout& s) {
  std::vector<uint8_t> b(512, 0);
  b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
  put_text(b, 3, "mkfs.fat");
  put_le(b, 11, s.bytes_per_sector, 2);
  b[13] = s.sectors_per_cluster;
  put_le(b, 14, s.reserved, 2);
  b[16] = s.fats;
  put_le(b, 19, s.total16, 2);
  put_le(b, 32, s.total32, 4);
  std::string label = s.label;
  // Pads or cuts to the fixed 11 bytes: "NO NAME" gains four spaces.
  label.resize(11, ' ');
  // FAT32 keeps the same extended record 28 bytes further on: 66 instead of 38.
  if (s.bits == 32) {
    b[66] = 0x29;
    put_le(b, 67, s.serial, 4);
    put_text(b, 71, label);
    put_text(b, 82, "FAT32   ");
  } else {
    b[38] = 0x29;
    put_le(b, 39, s.serial, 4);
    put_text(b, 43, label);
    put_text(b, 54, s.bits == 12 ? "FAT12   " : "FAT16   ");
  }
  b[510] = 0x55, b[511] = 0xAA;
  return b;
}

std::vector<uint8_t> exfat_boot_sector(uint8_t bytes_shift, uint64_t length, uint8_t cluster_shift,
                                       uint32_t serial) {
  std::vector<uint8_t> b(512, 0);
  b[0] = 0xEB, b[1] = 0x76, b[2] = 0x90;
  put_text(b, 3, "EXFAT   ");
  put_le(b, 72, length, 8);
  put_le(b, 100, serial, 4);
  // Both are powers of two: shifts 9 and 3 mean 512-byte sectors and 8 sectors per cluster.
  b[108] = bytes_shift;
  b[109] = cluster_shift;
  b[510] = 0x55, b[511] = 0xAA;
  return b;
}

std::vector<uint8_t> ext4_head(const std::string& label) {
  std::vector<uint8_t> b(2048, 0);
  // The field is a shift: 1,024 << 2 = 4,096.
  put_le(b, 1024 + 24, 2, 4);  // 4 KiB blocks
  put_le(b, 1024 + 56, 0xEF53, 2);
  // The field holds 16 bytes; a shorter label ends in zeros.
  put_text(b, 1024 + 120, label.substr(0, 16));
  return b;
}

}  // namespace kd::testing
