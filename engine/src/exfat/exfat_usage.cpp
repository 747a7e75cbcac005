/*
 * Finds a volume's label and free space from two chain reads: the root directory, whose 32-byte
 * entries name the allocation bitmap, then the bitmap, whose clear bits count as free clusters. A
 * step that fails returns what is filled so far, so a label can come back without free space. Both
 * reads go through read_chain, which collects the pieces in memory and is therefore given a byte
 * limit.
 */
#include "exfat/exfat_usage.h"

#include <cstring>
#include <utility>
#include <vector>

#include "common/utf.h"
#include "exfat/exfat_file.h"
#include "found/clear_bits.h"

namespace kd {
namespace {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32); }

constexpr uint64_t kMaxRootDirBytes = 1 << 20;  // the label and bitmap entries come first

// At most `bytes` bytes of a cluster chain from `first`, read as a file with
// a FAT chain is (read_exfat_file), or nothing when a read fails.
std::optional<std::vector<uint8_t>> read_chain(const ExfatParams& p, uint32_t first, uint64_t bytes) {
  std::vector<uint8_t> out;
  const ByteSink sink = [&out](std::span<const uint8_t> piece) -> IoResult<void> {
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  };
  if (!read_exfat_file(p, exfat_record_number(first, false), bytes, sink)) return std::nullopt;
  return out;
}

}  // namespace

VolumeUsage read_exfat_usage(const ExfatParams& p) {
  VolumeUsage u;
  const auto root = read_chain(p, p.root_cluster, kMaxRootDirBytes);
  if (!root) return u;
  std::optional<std::pair<uint32_t, uint64_t>> bitmap;
  for (size_t at = 0; at + 32 <= root->size(); at += 32) {
    const uint8_t* e = root->data() + at;
    if (e[0] == 0x00) break;
    // Bit 0 of the flags byte marks the bitmap of a second FAT, so such an entry is passed over.
    if (e[0] == 0x81 && (e[1] & 1) == 0 && !bitmap) bitmap = {{le32(e + 20), le64(e + 24)}};
    if (e[0] == 0x83 && !u.label) {
      // The count comes from the disk; capped at 11 units, the name ends by byte 24 of the 32-byte
      // entry.
      const size_t n = std::min<size_t>(e[1], 11);
      u.label = utf16le_bytes_to_utf8(std::span<const uint8_t>(e + 2, n * 2));
    }
  }
  if (!bitmap) return u;
  const uint64_t bits = p.cluster_count;
  // Rounded up to whole bytes: 100 clusters need 13 bytes, and the 4 bits left over are not
  // counted because count_clear_bits is given the exact bit count.
  const uint64_t bytes = (bits + 7) / 8;
  if (bitmap->second < bytes || bytes > kMaxUsageRead) return u;
  const auto all = read_chain(p, bitmap->first, bytes);
  if (!all || all->size() != bytes) return u;
  const auto free = count_clear_bits(bits, [&](uint64_t at, std::span<uint8_t> dst) {
    std::memcpy(dst.data(), all->data() + at, dst.size());
    return true;
  });
  u.free_bytes = clusters_to_bytes(free, p.cluster_size());
  return u;
}

}  // namespace kd
