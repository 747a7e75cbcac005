// Builds small exFAT volumes in memory for tests: 512-byte sectors and
// clusters, the FAT at sector 8, the cluster heap at sector 16, 100 clusters,
// the root directory at cluster 2.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fat/fat_test_image.h"

namespace kd::testing {

struct ExfatImage {
  static constexpr uint32_t kClusters = 100;
  std::vector<uint8_t> bytes = std::vector<uint8_t>((16 + kClusters) * size_t{512}, 0);

  ExfatImage() {
    std::memcpy(&bytes[3], "EXFAT   ", 8);
    put32(bytes, 72, 16 + kClusters);  // VolumeLength (low half)
    put32(bytes, 80, 8);               // FatOffset
    put32(bytes, 84, 8);               // FatLength
    put32(bytes, 88, 16);              // ClusterHeapOffset
    put32(bytes, 92, kClusters);       // ClusterCount
    put32(bytes, 96, 2);               // FirstClusterOfRootDirectory
    bytes[108] = 9;
    bytes[109] = 0;
    set_fat(2, 0xFFFFFFFF);
  }
  static size_t cluster_at(uint32_t c) { return 16 * size_t{512} + (c - 2) * size_t{512}; }
  void set_fat(uint32_t c, uint32_t v) { put32(bytes, 8 * 512 + 4 * size_t{c}, v); }
  void write_cluster(uint32_t c, const std::vector<uint8_t>& data, size_t at = 0) {
    std::memcpy(&bytes[cluster_at(c) + at], data.data(), data.size());
  }
};

struct EntrySetFields {
  std::u16string name;
  bool dir = false;
  uint32_t first_cluster = 0;
  uint64_t length = 0;
  bool no_fat_chain = false;
  bool deleted = true;
  uint32_t stamp = (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u;  // 2021-03-04 05:06:08
};

// A File, Stream Extension and File Name entry set.
inline std::vector<uint8_t> entry_set(const EntrySetFields& s) {
  const size_t names = (s.name.size() + 14) / 15;
  std::vector<uint8_t> out(32 * (2 + names), 0);
  out[0] = s.deleted ? 0x05 : 0x85;
  out[1] = static_cast<uint8_t>(1 + names);
  out[4] = s.dir ? 0x10 : 0x20;
  put32(out, 12, s.stamp);
  uint8_t* st = &out[32];
  st[0] = 0xC0;
  st[1] = static_cast<uint8_t>(0x01 | (s.no_fat_chain ? 0x02 : 0));
  st[3] = static_cast<uint8_t>(s.name.size());
  put32(out, 32 + 20, s.first_cluster);
  put32(out, 32 + 24, static_cast<uint32_t>(s.length));
  put32(out, 32 + 28, static_cast<uint32_t>(s.length >> 32));
  for (size_t k = 0; k < names; ++k) {
    out[64 + 32 * k] = 0xC1;
    for (size_t i = 0; i < 15 && k * 15 + i < s.name.size(); ++i) {
      put16(out, 64 + 32 * k + 2 + 2 * i, s.name[k * 15 + i]);
    }
  }
  return out;
}

}  // namespace kd::testing
