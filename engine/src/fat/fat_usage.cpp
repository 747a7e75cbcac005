/*
 * Reads the free space and label of a FAT volume straight from its sectors. An unreadable boot
 * sector gives an empty result; after that the two answers are sought independently, so one can be
 * absent while the other is set. The root directory is a fixed area on FAT12/16 but a cluster
 * chain on FAT32, so the label search has two ways to gather its bytes.
 */
#include "fat/fat_usage.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/utf.h"
#include "found/clear_bits.h"

namespace kd {
namespace {

constexpr uint64_t kMaxRootDirBytes = 1 << 20;  // the label entry comes first

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::optional<std::vector<uint8_t>> read_bytes(const FatParams& p, uint64_t offset, size_t n) {
  std::vector<uint8_t> b(n);
  if (!p.reader->read_exact_at(offset, b)) return std::nullopt;
  return b;
}

std::optional<uint64_t> fat_free_clusters(const FatParams& p, const std::vector<uint8_t>& boot) {
  const uint32_t clusters = p.cluster_count();
  if (clusters == 0) return std::nullopt;
  if (p.fat_type == FatType::Fat32) {
    const uint16_t fsinfo = le16(boot.data() + 48);
    if (fsinfo != 0 && fsinfo != 0xFFFF && fsinfo < p.reserved_sectors) {
      if (auto s = read_bytes(p, uint64_t{fsinfo} * p.bytes_per_sector, 512)) {
        const uint8_t* f = s->data();
        const uint32_t free = le32(f + 488);
        // The stored count is used only when all three signatures match and it does not exceed the
        // cluster count; otherwise the FAT is scanned.
        if (le32(f) == 0x41615252 && le32(f + 484) == 0x61417272 && le32(f + 508) == 0xAA550000 &&
            free != 0xFFFFFFFF && free <= clusters) {
          return free;
        }
      }
    }
  }
  // Count the free entries of the first FAT, clusters 2 to the last one.
  const uint64_t entries = uint64_t{clusters} + 2;
  uint64_t fat_bytes = 0;
  switch (p.fat_type) {
    // Two 12-bit entries share three bytes. Rounding up keeps the last two-byte read inside the
    // buffer: 5 entries take 8 bytes, and cluster 4 reads bytes 6 and 7.
    case FatType::Fat12: fat_bytes = (entries * 3 + 1) / 2; break;
    case FatType::Fat16: fat_bytes = entries * 2; break;
    case FatType::Fat32: fat_bytes = entries * 4; break;
  }
  // A FAT too short for its clusters gives no answer rather than a partial count.
  if (fat_bytes > kMaxUsageRead || fat_bytes > uint64_t{p.fat_size} * p.bytes_per_sector) return std::nullopt;
  auto fat = read_bytes(p, p.fat_offset(), static_cast<size_t>(fat_bytes));
  if (!fat) return std::nullopt;
  uint64_t free = 0;
  for (uint64_t c = 2; c < entries; ++c) {
    uint32_t v = 0;
    switch (p.fat_type) {
      case FatType::Fat12: {
        const uint64_t at = c + c / 2;
        const uint16_t w = le16(fat->data() + at);
        // Cluster 2 starts at byte 3 and takes the low 12 bits; cluster 3 starts at byte 4 and
        // takes the high 12.
        v = (c & 1) ? (w >> 4) : (w & 0x0FFF);
        break;
      }
      case FatType::Fat16: v = le16(fat->data() + c * 2); break;
      // The top four bits are reserved and do not make an entry used.
      case FatType::Fat32: v = le32(fat->data() + c * 4) & 0x0FFFFFFF; break;
    }
    if (v == 0) ++free;
  }
  return free;
}

// The label entry of a directory's bytes; nothing when there is none
// before the end marker.
std::optional<std::string> fat_label_entry(std::span<const uint8_t> dir) {
  for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
    const uint8_t* e = dir.data() + at;
    if (e[0] == 0x00) break;
    if (e[0] == 0xE5) continue;
    const uint8_t attr = e[11];
    // These slots have the 0x08 bit set too, so they must be skipped before the label test.
    if ((attr & 0x3F) == 0x0F) continue;  // a long-name part
    if ((attr & 0x08) == 0 || (attr & 0x10) != 0) continue;
    std::string t(reinterpret_cast<const char*>(e), 11);
    // A stored 0x05 means a real first byte of 0xE5, which would otherwise read as the deleted
    // mark.
    if (static_cast<uint8_t>(t[0]) == 0x05) t[0] = static_cast<char>(0xE5);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
    return sanitize_utf8(t);
  }
  return std::nullopt;
}

std::optional<std::string> fat_root_label(const FatParams& p) {
  std::vector<uint8_t> dir;
  if (p.fat_type != FatType::Fat32) {
    const uint64_t n = std::min(p.root_dir_bytes(), kMaxRootDirBytes);
    auto b = read_bytes(p, p.root_dir_offset(), static_cast<size_t>(n));
    if (!b) return std::nullopt;
    dir = std::move(*b);
  } else {
    uint32_t c = p.root_cluster;
    const uint64_t cs = p.cluster_size();
    // The size limit also ends a chain that loops; the max lets one cluster be read even if it is
    // larger than the limit.
    while (p.is_data_cluster(c) && dir.size() + cs <= std::max<uint64_t>(kMaxRootDirBytes, cs)) {
      auto b = read_bytes(p, fat_cluster_offset(p, c), static_cast<size_t>(cs));
      if (!b) return std::nullopt;
      dir.insert(dir.end(), b->begin(), b->end());
      // The label entry lies before the end marker: stop at either.
      if (fat_label_entry(*b)) break;
      bool ended = false;
      // Tells a directory that ends here from a cluster that merely holds no label, after which
      // the chain is followed further.
      for (size_t at = 0; at + 32 <= b->size() && !ended; at += 32) ended = (*b)[at] == 0;
      if (ended) break;
      auto next = fat_entry(p, c);
      if (!next) return std::nullopt;
      c = *next;
    }
  }
  return fat_label_entry(dir);
}

}  // namespace

VolumeUsage read_fat_usage(const FatParams& p) {
  VolumeUsage u;
  auto boot = read_bytes(p, 0, 512);
  if (!boot) return u;
  u.free_bytes = clusters_to_bytes(fat_free_clusters(p, *boot), p.cluster_size());
  u.label = fat_root_label(p);
  return u;
}

}  // namespace kd
