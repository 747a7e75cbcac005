// Builds small FAT volumes in memory for tests: a boot sector, one FAT, a
// fixed root directory (FAT12/16) and clusters filled with directory entries.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kd::testing {

inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 32-byte short entry; name11 is the 8+3 name, padded with blanks.
inline std::vector<uint8_t> short_entry(const std::string& name11, uint8_t attr, uint32_t cluster,
                                        uint32_t size, uint16_t date = 0x5284, uint16_t time = 0x6000,
                                        bool deleted = false) {
  std::vector<uint8_t> e(32, 0);
  std::string n = name11;
  n.resize(11, ' ');
  std::memcpy(e.data(), n.data(), 11);
  if (deleted) e[0] = 0xE5;
  e[11] = attr;
  put16(e, 20, static_cast<uint16_t>(cluster >> 16));
  put16(e, 22, time);
  put16(e, 24, date);
  put16(e, 26, static_cast<uint16_t>(cluster));
  put32(e, 28, size);
  return e;
}

// The long-name parts of a name (ASCII or UTF-16 units), in on-disk order
// (last part first), optionally marked deleted.
inline std::vector<uint8_t> long_name_entries(const std::u16string& name, bool deleted = false) {
  static constexpr uint8_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::vector<uint16_t> units(name.begin(), name.end());
  const size_t parts = (units.size() + 12) / 13;
  if (units.size() % 13) units.push_back(0);
  units.resize(parts * 13, 0xFFFF);
  std::vector<uint8_t> out;
  for (size_t k = parts; k-- > 0;) {
    std::vector<uint8_t> e(32, 0);
    e[0] = deleted ? 0xE5 : static_cast<uint8_t>((k + 1) | (k + 1 == parts ? 0x40 : 0));
    e[11] = 0x0F;
    for (size_t i = 0; i < 13; ++i) put16(e, kOffsets[i], units[k * 13 + i]);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& what) {
  to.insert(to.end(), what.begin(), what.end());
}

// A FAT16 volume: 512-byte sectors and clusters, one reserved sector, one FAT
// of 32 sectors, 16 root entries (one sector), 5000 sectors in all.
struct Fat16Image {
  static constexpr uint32_t kFatSectors = 32;
  static constexpr uint32_t kTotal = 5000;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t{kTotal} * 512, 0);

  Fat16Image() {
    std::memcpy(&bytes[54], "FAT16   ", 8);
    put16(bytes, 11, 512);
    bytes[13] = 1;
    put16(bytes, 14, 1);
    bytes[16] = 1;
    put16(bytes, 17, 16);
    put16(bytes, 19, static_cast<uint16_t>(kTotal));
    put16(bytes, 22, static_cast<uint16_t>(kFatSectors));
  }
  static size_t fat_at() { return 512; }
  static size_t root_at() { return 512 * (1 + kFatSectors); }
  static size_t cluster_at(uint32_t c) { return 512 * (2 + kFatSectors) + (c - 2) * size_t{512}; }
  void set_fat(uint32_t c, uint16_t v) { put16(bytes, fat_at() + 2 * c, v); }
  void write_root(const std::vector<uint8_t>& entries) {
    std::memcpy(&bytes[root_at()], entries.data(), std::min<size_t>(entries.size(), 512));
  }
  void write_cluster(uint32_t c, const std::vector<uint8_t>& data) {
    std::memcpy(&bytes[cluster_at(c)], data.data(), std::min<size_t>(data.size(), 512));
  }
};

}  // namespace kd::testing
