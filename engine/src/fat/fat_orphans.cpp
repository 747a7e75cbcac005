#include "fat/fat_orphans.h"

#include <algorithm>
#include <cstring>

#include "fat/fat_directory.h"
#include "fat/fat_slot.h"
#include "fat/fat_time.h"

namespace kd {
namespace {

constexpr size_t kSlot = fat_slot::kSize;
using fat_slot::kAttrDirectory;
using fat_slot::kAttrLongName;
using fat_slot::kAttrVolumeLabel;
using fat_slot::kDeleted;
using fat_slot::le16;
using fat_slot::le32;

// A character a short name may hold (bytes above 0x7F are code-page letters).
bool short_name_char(uint8_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 'a' && c <= 'z')) return false;
  return std::strchr("\"*+,./:;<=>?[\\]|", c) == nullptr;
}

// The 8.3 name field: allowed characters, blanks only at the end of each part,
// the first character not a blank.  first stands for the name's first byte.
bool plausible_short_name(const uint8_t* e, uint8_t first) {
  if (first == ' ' || !short_name_char(first)) return false;
  bool blank = false;
  for (size_t i = 1; i < 8; ++i) {
    if (e[i] == ' ') {
      blank = true;
    } else if (blank || !short_name_char(e[i])) {
      return false;
    }
  }
  blank = false;
  for (size_t i = 8; i < 11; ++i) {
    if (e[i] == ' ') {
      blank = true;
    } else if (blank || !short_name_char(e[i])) {
      return false;
    }
  }
  return true;
}

uint8_t rotate_right(uint8_t s) { return static_cast<uint8_t>((s & 1) << 7 | s >> 1); }
uint8_t rotate_left(uint8_t s) { return static_cast<uint8_t>(s << 1 | s >> 7); }

uint8_t short_name_checksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 11; ++i) sum = static_cast<uint8_t>(rotate_right(sum) + name11[i]);
  return sum;
}

// The first byte of a short name that gives checksum with the other ten
// bytes: each step of the checksum is a bijection, so it is unique.
uint8_t first_byte_for_checksum(const uint8_t* name11, uint8_t checksum) {
  uint8_t s = checksum;
  for (size_t i = 11; i-- > 1;) s = rotate_left(static_cast<uint8_t>(s - name11[i]));
  return s;
}

bool plausible_long_part(const uint8_t* e) {
  const uint8_t seq = e[0];
  if (seq != kDeleted && ((seq & 0xA0) != 0 || (seq & 0x1F) == 0 || (seq & 0x1F) > 20)) return false;
  if (e[12] != 0 || e[26] != 0 || e[27] != 0) return false;
  static constexpr uint8_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  bool ended = false;
  for (uint8_t off : kOffsets) {
    const uint16_t u = le16(e + off);
    if (ended) {
      if (u != 0xFFFF) return false;
    } else if (u == 0) {
      ended = true;
    } else if (u < 0x20 || u == 0xFFFF) {
      return false;
    }
  }
  return true;
}

bool plausible_stamp(uint16_t date, uint16_t time) {
  return (date == 0 && time == 0) || fat_stamp_to_unix(date, time).has_value();
}

bool plausible_short_entry(const uint8_t* e, uint32_t max_cluster, uint64_t volume_bytes) {
  const uint8_t attr = e[11];
  if ((attr & 0xC0) != 0 || (attr & kAttrVolumeLabel) != 0) return false;
  if ((e[12] & ~0x18) != 0) return false;
  if (!plausible_stamp(le16(e + 24), le16(e + 22)) || !plausible_stamp(le16(e + 16), le16(e + 14))) {
    return false;
  }
  const uint32_t first = uint32_t{le16(e + 20)} << 16 | le16(e + 26);
  const uint32_t size = le32(e + 28);
  if (attr & kAttrDirectory) return size == 0 && first >= 2 && first <= max_cluster;
  if (size > volume_bytes) return false;
  return size == 0 ? first == 0 || (first >= 2 && first <= max_cluster) : first >= 2 && first <= max_cluster;
}

// The long-name parts pending before a short entry: how many and the checksum
// they share.
struct PendingParts {
  uint8_t count = 0;
  uint8_t checksum = 0;
  bool at_start = false;  // the first pending part is the cluster's first slot
};

}  // namespace

std::optional<FatDirClusterShape> classify_fat_dir_cluster(std::span<const uint8_t> cluster,
                                                           uint32_t max_cluster, uint64_t volume_bytes) {
  const size_t slots = cluster.size() / kSlot;
  if (slots == 0 || cluster[0] == 0) return std::nullopt;
  FatDirClusterShape shape;
  PendingParts pending;
  size_t short_entries = 0;
  for (size_t i = 0; i < slots; ++i) {
    const uint8_t* e = cluster.data() + i * kSlot;
    if (e[0] == 0) {
      if (pending.count != 0 || short_entries == 0) return std::nullopt;
      const uint8_t* rest = e;
      const uint8_t* end = cluster.data() + slots * kSlot;
      if (std::find_if(rest, end, [](uint8_t b) { return b != 0; }) != end) return std::nullopt;
      shape.has_end = true;
      return shape;
    }
    if (e[11] == kAttrLongName) {
      if (!plausible_long_part(e)) return std::nullopt;
      if (pending.count != 0 && e[13] != pending.checksum) {
        // Parts of another name that its short entry no longer follows.
        if (pending.at_start) return std::nullopt;
        pending = {};
      }
      if (pending.count == 0) {
        pending.checksum = e[13];
        pending.at_start = i == 0;
      }
      if (pending.count == 255) return std::nullopt;
      ++pending.count;
      continue;
    }
    const bool deleted = e[0] == kDeleted;
    if (!deleted && e[0] == ' ') return std::nullopt;
    if (!plausible_short_entry(e, max_cluster, volume_bytes)) return std::nullopt;
    uint8_t first = e[0] == 0x05 ? kDeleted : e[0];
    if (pending.count != 0) {
      if (deleted) {
        first = first_byte_for_checksum(e, pending.checksum);
      } else if (short_name_checksum(e) != pending.checksum) {
        return std::nullopt;
      }
    } else if (deleted) {
      first = 'A';  // the first character is gone and nothing tells it
    }
    if (!plausible_short_name(e, first == kDeleted ? 'A' : first)) return std::nullopt;
    if (pending.at_start) {
      shape.lead_parts = pending.count;
      shape.lead_checksum = pending.checksum;
    }
    pending = {};
    ++short_entries;
  }
  if (short_entries == 0) return std::nullopt;
  shape.tail_parts = pending.count;
  shape.tail_checksum = pending.checksum;
  return shape;
}

FatDirClusterShape fat_dir_tail(std::span<const uint8_t> bytes) {
  FatDirClusterShape shape;
  uint8_t count = 0, checksum = 0;
  for (size_t pos = 0; pos + kSlot <= bytes.size(); pos += kSlot) {
    const uint8_t* e = bytes.data() + pos;
    if (e[0] == 0) {
      shape.has_end = true;
      return shape;
    }
    if (e[11] == kAttrLongName) {
      if (count == 0 || e[13] != checksum) count = 0, checksum = e[13];
      if (count < 255) ++count;
    } else {
      count = 0;
    }
  }
  shape.tail_parts = count;
  shape.tail_checksum = checksum;
  return shape;
}

bool fat_dir_continues(std::span<const uint8_t> tail, std::span<const uint8_t> next, uint32_t max_cluster,
                       uint64_t volume_bytes) {
  if (tail.empty()) return true;
  // A name has at most 20 long-name parts: the slots past those cannot
  // change the answer (next was tested whole when it was found).
  next = next.first(std::min<size_t>(next.size(), 32 * 32));
  std::vector<uint8_t> joined(tail.begin(), tail.end());
  joined.insert(joined.end(), next.begin(), next.end());
  return classify_fat_dir_cluster(joined, max_cluster, volume_bytes).has_value();
}

bool read_fat_entries(const FatParams& p, uint32_t first, uint32_t n, std::vector<uint32_t>& out,
                      std::vector<uint8_t>& raw) {
  out.resize(n);
  const uint64_t fat = p.fat_offset();
  uint64_t from = 0, to = 0;
  switch (p.fat_type) {
    case FatType::Fat32: from = uint64_t{first} * 4, to = (uint64_t{first} + n) * 4; break;
    case FatType::Fat16: from = uint64_t{first} * 2, to = (uint64_t{first} + n) * 2; break;
    case FatType::Fat12:
      from = uint64_t{first} + first / 2;
      to = uint64_t{first + n} + (first + n) / 2 + 2;
      break;
  }
  raw.resize(static_cast<size_t>(to - from));
  if (!p.reader->read_exact_at(fat + from, raw)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t c = first + i;
    switch (p.fat_type) {
      case FatType::Fat32: out[i] = le32(&raw[size_t{i} * 4]) & 0x0FFFFFFF; break;
      case FatType::Fat16: out[i] = le16(&raw[size_t{i} * 2]); break;
      case FatType::Fat12: {
        const uint16_t v = le16(&raw[static_cast<size_t>(uint64_t{c} + c / 2 - from)]);
        out[i] = (c & 1) ? uint32_t{v} >> 4 : uint32_t{v} & 0x0FFF;
        break;
      }
    }
  }
  return true;
}

std::optional<FatDirClusterShape> classify_fat_orphan_cluster(const FatParams& p, std::span<const uint8_t> cluster) {
  if (cluster.empty() || fat_orphan_head_rejects(cluster)) return std::nullopt;
  return classify_fat_dir_cluster(cluster, p.max_cluster(), p.volume_bytes());
}

uint32_t fat_orphan_last_cluster(const FatParams& p) {
  const uint64_t cs = p.cluster_size();
  const uint32_t max = p.max_cluster();
  if (max < 2 || cs == 0 || cs > kOrphanReadPiece) return 0;
  const uint64_t len = p.reader->length();
  const uint64_t data = p.data_offset();
  if (len < data + cs) return 0;
  // The last cluster that lies wholly on the device.
  const uint64_t readable = (len - data) / cs + 1;
  return static_cast<uint32_t>(std::min<uint64_t>(max, readable));
}

namespace {

// The lowest first cluster of the entries of a directory cluster, and past
// the end of their data (0 when none has a first cluster).
std::pair<uint64_t, uint64_t> data_extent(std::span<const uint8_t> bytes, uint32_t max_cluster, uint64_t cs) {
  uint64_t start = 0, end = 0;
  for (const FatDirEntry& e : walk_fat_directory(bytes)) {
    if (e.first_cluster < 2 || e.first_cluster > max_cluster) continue;
    if (start == 0 || e.first_cluster < start) start = e.first_cluster;
    end = std::max<uint64_t>(end, e.first_cluster + std::max<uint64_t>(1, (uint64_t{e.size} + cs - 1) / cs));
  }
  return {start, end};
}

// Joins orphan clusters into runs of consecutive clusters that continue
// each other: the second's files written after the first's (a folder lists
// its files in the order they were allocated), so two folders that grew
// side by side are not taken for one.
class RunBuilder {
 public:
  RunBuilder(uint32_t max_cluster, uint64_t volume_bytes, uint64_t cs)
      : max_cluster_(max_cluster), volume_bytes_(volume_bytes), cs_(cs) {}

  // False once the byte cap is reached.
  bool add(uint32_t c, const FatDirClusterShape& shape, std::span<const uint8_t> bytes) {
    if (kept_ + bytes.size() > kMaxOrphanBytes) return false;
    kept_ += bytes.size();
    const auto extent = data_extent(bytes, max_cluster_, cs_);
    bool joins = !runs_.empty() && runs_.back().last_cluster() + 1 == c && !runs_.back().last.has_end;
    if (joins && extent.first != 0 && last_end_ != 0 && extent.first < last_end_) joins = false;
    if (joins) {
      const auto& prev = runs_.back();
      const size_t tail = size_t{prev.last.tail_parts} * 32;
      joins = fat_dir_continues(std::span<const uint8_t>(prev.bytes).last(tail), bytes, max_cluster_, volume_bytes_);
    }
    if (extent.second != 0) last_end_ = extent.second;
    else if (!joins) last_end_ = 0;
    if (!joins) {
      runs_.emplace_back();
      runs_.back().first = c;
      runs_.back().head = shape;
    }
    FatOrphanRun& r = runs_.back();
    ++r.count;
    r.last = shape;
    r.bytes.insert(r.bytes.end(), bytes.begin(), bytes.end());
    return true;
  }
  std::vector<FatOrphanRun> take() { return std::move(runs_); }

 private:
  uint32_t max_cluster_;
  uint64_t volume_bytes_;
  uint64_t cs_;
  uint64_t last_end_ = 0;  // data end of the last cluster added (0: unknown)
  size_t kept_ = 0;
  std::vector<FatOrphanRun> runs_;
};

}  // namespace

std::vector<FatOrphanRun> fat_orphan_runs(const FatParams& p, std::vector<FatOrphanCluster>& clusters) {
  RunBuilder runs(p.max_cluster(), p.volume_bytes(), p.cluster_size());
  for (FatOrphanCluster& c : clusters) {
    if (!runs.add(c.cluster, c.shape, c.bytes)) break;
    c.bytes = {};
  }
  return runs.take();
}

}  // namespace kd
