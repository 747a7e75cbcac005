#include "volume_usage/volume_usage.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>

#include "common/utf.h"
#include "disk/device_reader.h"
#include "exfat/exfat_params.h"
#include "fat/fat_params.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/volume.h"

namespace kd {
namespace {

constexpr size_t kChunk = 1 << 20;
constexpr uint64_t kMaxRootDirBytes = 1 << 20;  // the label and bitmap entries come first

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32); }

std::optional<std::vector<uint8_t>> read_bytes(ReadSeek& r, uint64_t offset, size_t n) {
  std::vector<uint8_t> b(n);
  if (!r.read_exact_at(offset, b)) return std::nullopt;
  return b;
}

// Zero bits among the first `bits` bits of a bitmap stored from `offset`
// on (least significant bit first), read in chunks; nothing when a read
// fails or the bitmap is larger than the bound.
template <class ReadChunk>
std::optional<uint64_t> count_clear_bits(uint64_t bits, ReadChunk&& read_chunk) {
  const uint64_t bytes = (bits + 7) / 8;
  if (bytes > kMaxUsageRead) return std::nullopt;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(bytes, kChunk)));
  uint64_t set = 0;
  for (uint64_t at = 0; at < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - at));
    if (!read_chunk(at, std::span<uint8_t>(buf.data(), n))) return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = buf[i];
      const uint64_t first_bit = (at + i) * 8;
      if (first_bit + 8 > bits) b &= static_cast<uint8_t>((1u << (bits - first_bit)) - 1);  // past the last cluster
      set += static_cast<uint64_t>(std::popcount(b));
    }
    at += n;
  }
  return bits - set;
}

std::optional<uint64_t> times(std::optional<uint64_t> count, uint64_t unit) {
  if (!count) return std::nullopt;
  uint64_t r = 0;
  if (__builtin_mul_overflow(*count, unit, &r)) return std::nullopt;
  return r;
}

// ---- FAT -----------------------------------------------------------------

std::optional<uint64_t> fat_free_clusters(ReadSeek& r, const FatParams& p,
                                          const std::vector<uint8_t>& boot) {
  const uint32_t clusters = p.cluster_count();
  if (clusters == 0) return std::nullopt;
  if (p.fat_type == FatType::Fat32) {
    const uint16_t fsinfo = le16(boot.data() + 48);
    if (fsinfo != 0 && fsinfo != 0xFFFF && fsinfo < p.reserved_sectors) {
      if (auto s = read_bytes(r, uint64_t{fsinfo} * p.bytes_per_sector, 512)) {
        const uint8_t* f = s->data();
        const uint32_t free = le32(f + 488);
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
    case FatType::Fat12: fat_bytes = (entries * 3 + 1) / 2; break;
    case FatType::Fat16: fat_bytes = entries * 2; break;
    case FatType::Fat32: fat_bytes = entries * 4; break;
  }
  if (fat_bytes > kMaxUsageRead || fat_bytes > uint64_t{p.fat_size} * p.bytes_per_sector) return std::nullopt;
  auto fat = read_bytes(r, p.fat_offset(), static_cast<size_t>(fat_bytes));
  if (!fat) return std::nullopt;
  uint64_t free = 0;
  for (uint64_t c = 2; c < entries; ++c) {
    uint32_t v = 0;
    switch (p.fat_type) {
      case FatType::Fat12: {
        const uint64_t at = c + c / 2;
        const uint16_t w = le16(fat->data() + at);
        v = (c & 1) ? (w >> 4) : (w & 0x0FFF);
        break;
      }
      case FatType::Fat16: v = le16(fat->data() + c * 2); break;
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
    if ((attr & 0x3F) == 0x0F) continue;  // a long-name part
    if ((attr & 0x08) == 0 || (attr & 0x10) != 0) continue;
    std::string t(reinterpret_cast<const char*>(e), 11);
    if (static_cast<uint8_t>(t[0]) == 0x05) t[0] = static_cast<char>(0xE5);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
    return sanitize_utf8(t);
  }
  return std::nullopt;
}

std::optional<std::string> fat_root_label(ReadSeek& r, const FatParams& p) {
  std::vector<uint8_t> dir;
  if (p.fat_type != FatType::Fat32) {
    const uint64_t n = std::min(p.root_dir_bytes(), kMaxRootDirBytes);
    auto b = read_bytes(r, p.root_dir_offset(), static_cast<size_t>(n));
    if (!b) return std::nullopt;
    dir = std::move(*b);
  } else {
    uint32_t c = p.root_cluster;
    const uint64_t cs = p.cluster_size();
    while (p.is_data_cluster(c) && dir.size() + cs <= std::max<uint64_t>(kMaxRootDirBytes, cs)) {
      auto b = read_bytes(r, fat_cluster_offset(p, c), static_cast<size_t>(cs));
      if (!b) return std::nullopt;
      dir.insert(dir.end(), b->begin(), b->end());
      // The label entry lies before the end marker: stop at either.
      if (fat_label_entry(*b)) break;
      bool ended = false;
      for (size_t at = 0; at + 32 <= b->size() && !ended; at += 32) ended = (*b)[at] == 0;
      if (ended) break;
      auto next = fat_entry(p, c);
      if (!next) return std::nullopt;
      c = *next;
    }
  }
  return fat_label_entry(dir);
}

VolumeUsage fat_usage(ReadSeek& r) {
  VolumeUsage u;
  auto boot = read_bytes(r, 0, 512);
  if (!boot) return u;
  if (!r.rewind()) return u;
  auto p = parse_fat_boot_sector(r);
  if (!p) return u;
  u.free_bytes = times(fat_free_clusters(r, *p, *boot), p->cluster_size());
  u.label = fat_root_label(r, *p);
  return u;
}

// ---- exFAT ---------------------------------------------------------------

// The bytes of a cluster chain from `first`, at most `limit` bytes.  A
// cluster whose FAT entry is 0 is taken as followed by the next one (a chain
// written without FAT entries).
std::optional<std::vector<uint8_t>> exfat_chain_bytes(ReadSeek& r, const ExfatParams& p, uint32_t first,
                                                      uint64_t limit) {
  std::vector<uint8_t> out;
  const uint64_t cs = p.cluster_size();
  uint32_t c = first;
  while (out.size() < limit) {
    if (!p.is_heap_cluster(c)) return std::nullopt;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(cs, limit - out.size()));
    auto b = read_bytes(r, exfat_cluster_offset(p, c), n);
    if (!b) return std::nullopt;
    out.insert(out.end(), b->begin(), b->end());
    if (out.size() >= limit) break;
    auto next = exfat_fat_entry(p, c);
    if (!next) return std::nullopt;
    if (*next == 0) {
      c = c + 1;
    } else if (exfat_continues_chain(*next)) {
      c = *next;
    } else {
      break;
    }
  }
  return out;
}

VolumeUsage exfat_usage(ReadSeek& r) {
  VolumeUsage u;
  if (!r.rewind()) return u;
  auto p = parse_exfat_boot_sector(r);
  if (!p) return u;
  auto root = exfat_chain_bytes(r, *p, p->root_cluster, kMaxRootDirBytes);
  if (!root) return u;
  std::optional<std::pair<uint32_t, uint64_t>> bitmap;
  for (size_t at = 0; at + 32 <= root->size(); at += 32) {
    const uint8_t* e = root->data() + at;
    if (e[0] == 0x00) break;
    if (e[0] == 0x81 && (e[1] & 1) == 0 && !bitmap) bitmap = {{le32(e + 20), le64(e + 24)}};
    if (e[0] == 0x83 && !u.label) {
      const size_t n = std::min<size_t>(e[1], 11);
      u.label = utf16le_bytes_to_utf8(std::span<const uint8_t>(e + 2, n * 2));
    }
  }
  if (bitmap) {
    const uint64_t bits = p->cluster_count;
    if (bitmap->second >= (bits + 7) / 8) {
      auto bytes = (bits + 7) / 8;
      std::optional<std::vector<uint8_t>> all;
      if (bytes <= kMaxUsageRead) all = exfat_chain_bytes(r, *p, bitmap->first, bytes);
      if (all && all->size() == bytes) {
        auto free = count_clear_bits(bits, [&](uint64_t at, std::span<uint8_t> dst) {
          std::memcpy(dst.data(), all->data() + at, dst.size());
          return true;
        });
        u.free_bytes = times(free, p->cluster_size());
      }
    }
  }
  return u;
}

// ---- NTFS ----------------------------------------------------------------

VolumeUsage ntfs_usage(ReadSeek& r) {
  VolumeUsage u;
  if (!r.rewind()) return u;
  auto vol = ntfs::open_ntfs_volume(r);
  if (!vol || !vol->mft_located()) return u;

  if (auto rec = vol->read_record(r, 3); rec && rec->in_use() && !rec->fixup_mismatch) {
    const auto walk = ntfs::walk_attributes(*vol, r, *rec);
    if (const auto* a = walk.find_any_name(0x60); a && !a->non_resident) {
      if (auto v = a->resident_value()) u.label = utf16le_bytes_to_utf8(*v);
    } else if (!walk.error) {
      u.label = std::string();  // the volume has no name
    }
  }

  auto rec = vol->read_record(r, 6);
  if (!rec || !rec->in_use() || rec->fixup_mismatch) return u;
  const auto walk = ntfs::walk_attributes(*vol, r, *rec);
  const auto* data = walk.find(0x80);
  if (!data) return u;
  auto value = ntfs::open_attribute_value(*vol, walk, *data);
  if (!value) return u;
  const uint64_t bits = vol->cluster_count();
  if (value->length() < (bits + 7) / 8) return u;
  auto free = count_clear_bits(bits, [&](uint64_t at, std::span<uint8_t> dst) {
    value->seek(at);
    size_t got = 0;
    while (got < dst.size()) {
      auto n = value->read(r, dst.subspan(got));
      if (!n || *n == 0) return false;
      got += *n;
    }
    return true;
  });
  u.free_bytes = times(free, vol->cluster_size());
  return u;
}

}  // namespace

VolumeUsage read_volume_usage(ReadSeek& volume, FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::Fat16:
    case FileSystemKind::Fat32: return fat_usage(volume);
    case FileSystemKind::ExFat: return exfat_usage(volume);
    case FileSystemKind::Ntfs: return ntfs_usage(volume);
    default: return {};
  }
}

namespace {

// What was read of each unmounted volume, kept while its disk shows no
// write: a disk list asked for again and again (a page that follows disks
// coming and going) reads each bitmap once, not at every call.
class UsageCache {
 public:
  std::optional<VolumeUsage> find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, const VolumeUsage& u) {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() >= 256) entries_.clear();
    entries_[key] = u;
  }

 private:
  std::mutex mu_;
  std::map<std::string, VolumeUsage> entries_;
};

UsageCache& usage_cache() {
  static UsageCache c;
  return c;
}

}  // namespace

void fill_unmounted_volume_usage(DiskInfo& disk) {
  for (auto& v : disk.volumes) {
    if (v.drive_letter) continue;  // mounted: the file system's own figures
    if (v.filesystem != FileSystemKind::Ntfs && v.filesystem != FileSystemKind::Fat16 &&
        v.filesystem != FileSystemKind::Fat32 && v.filesystem != FileSystemKind::ExFat) {
      continue;
    }
    const std::string node = v.device_node.empty() ? v.volume_path : v.device_node;
    const std::string key = v.change_stamp.empty()
                                ? std::string()
                                : node + "|" + std::to_string(v.base_offset) + "|" + std::to_string(v.device_size_bytes) +
                                      "|" + std::string(file_system_kind_name(v.filesystem)) + "|" + v.change_stamp;
    std::optional<VolumeUsage> cached;
    if (!key.empty()) cached = usage_cache().find(key);
    VolumeUsage u;
    if (cached) {
      u = *cached;
    } else {
      auto reader = open_device_reader(node, v.device_size_bytes, v.base_offset);
      if (!reader) continue;  // not readable now (rights): nothing kept
      u = read_volume_usage(*reader, v.filesystem);
      if (!key.empty()) usage_cache().put(key, u);
    }
    if (u.free_bytes && *u.free_bytes <= v.size_bytes) v.free_bytes = *u.free_bytes;
    if (u.label && !u.label->empty()) v.label = *u.label;
  }
}

void fill_unmounted_volume_usage(std::vector<DiskInfo>& disks) {
  for (auto& d : disks) fill_unmounted_volume_usage(d);
}

}  // namespace kd
