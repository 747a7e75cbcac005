#include "ntfs_scan/index_pass.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/utf.h"
#include "device/device_reader.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/file_name.h"
#include "ntfs/file_record.h"
#include "ntfs/index.h"
#include "ntfs/layout.h"
#include "ntfs_scan/index_read_ahead.h"
#include "ntfs_scan/recoverability.h"
#include "device/uncached_reads.h"

namespace kd {

using namespace ntfs;

namespace {

constexpr uint64_t kProgressEvery = 256;
constexpr size_t kMaxEntriesPerBlock = 4'096;
// Names waiting for their record check; checked (in record order) and sent
// whenever this many have gathered.
constexpr size_t kCheckBatch = 65'536;
// Distinct (record, name) pairs remembered to drop repeats.
constexpr size_t kMaxRemembered = 8'000'000;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t pair_key(uint64_t record, const std::string& name) {
  const uint64_t h = std::hash<std::string>{}(name);
  return h ^ (record * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
}

// The name a record carries now (Win32-and-DOS first, else the first), or
// nothing when it cannot be read: from the MFT pass's table when it holds
// the record, else read.
std::optional<std::string> current_name(const NtfsScanRun& run, uint64_t record) {
  const NtfsRecordTable& table = run.context.records;
  if (!table.empty() && record < table.size()) {
    auto n = table.name(record);
    if (!n) return std::nullopt;
    return std::string(n->name);
  }
  auto rec = run.volume.read_record(run.stream, record);
  if (!rec) return std::nullopt;
  const AttributeWalk walk = walk_attributes(run.volume, run.stream, *rec);
  auto fn = preferred_file_name(walk);
  if (!fn || !*fn) return std::nullopt;
  return (*fn)->name_utf8();
}

// One entry of an index node with a usable file-name key, its name still
// in UTF-16 units.
struct RawIndexKey {
  uint64_t reference = 0;
  uint64_t parent_reference = 0;
  uint8_t name_space = 0;
  uint64_t size = 0;
  uint32_t file_attributes = 0;
  uint64_t created = 0, modified = 0;
  const uint16_t* name = nullptr;
  size_t name_length = 0;
  std::span<const uint16_t> units() const { return {name, name_length}; }
};

// Calls fn for every key parse_index_node_keys gives, in node order.
// The file-name key of the index entry at p whose key lies at `key`, its
// name of name_len units (at most 255) copied into units; false for "." and
// "..", the only names whose UTF-8 differs from nothing but dots.
bool read_index_key(std::span<const uint8_t> b, uint64_t p, uint64_t key, uint64_t name_len,
                    std::array<uint16_t, 255>& units, RawIndexKey& k) {
  for (uint64_t i = 0; i < name_len; ++i) units[i] = le16(b, key + 66 + 2 * i);
  if ((name_len == 1 && units[0] == u'.') || (name_len == 2 && units[0] == u'.' && units[1] == u'.')) return false;
  k.reference = le64(b, p);
  k.parent_reference = le64(b, key);
  k.name_space = b[key + 65];
  k.size = le64(b, key + 48);
  k.file_attributes = le32(b, key + 56);
  k.created = le64(b, key + 8);
  k.modified = le64(b, key + 16);
  k.name = units.data();
  k.name_length = static_cast<size_t>(name_len);
  return true;
}

template <class Fn>
void for_each_node_key(std::span<const uint8_t> b, uint64_t header_at, Fn&& fn) {
  if (b.size() < header_at + 16) return;
  const uint64_t start = header_at + static_cast<uint64_t>(le32(b, header_at));
  const uint64_t end = std::min<uint64_t>(b.size(), header_at + static_cast<uint64_t>(le32(b, header_at + 8)));
  uint64_t p = start;
  std::array<uint16_t, 255> units;  // a name length is one byte
  for (size_t examined = 0; p < end && examined < kMaxEntriesPerBlock; ++examined) {
    if (end - p < 16) break;
    const uint64_t entry_len = le16(b, p + 8);
    const uint64_t key_len = le16(b, p + 10);
    const uint8_t flags = b[p + 12];
    if (entry_len < 16 || entry_len % 8 != 0 || p + entry_len > end || (flags & 2)) break;
    const uint64_t at = p;
    const uint64_t key = p + 16;
    p += entry_len;
    if (key_len < 66 || key + key_len > end) continue;
    const uint64_t name_len = b[key + 64];
    const uint8_t name_space = b[key + 65];
    if (name_len == 0 || name_space > 3 || key_len < 66 + 2 * name_len) continue;
    RawIndexKey k;
    if (read_index_key(b, at, key, name_len, units, k)) fn(k);
  }
}

// Calls fn for every entry left behind the live entries of the index node
// whose header lies at header_at (between the node's used length and its
// allocated length): an entry removed, or one a removal shifted, keeps its
// bytes there until the node grows again.  Such bytes are taken as an entry
// only where they read as one of this directory's: a whole entry, a
// file-name key whose parent is the directory (its record number) and a
// file reference inside the MFT.  The scan steps by 8 bytes (entries are
// 8-byte aligned) and past each entry taken.
template <class Fn>
void for_each_stale_key(std::span<const uint8_t> b, uint64_t header_at, uint64_t directory, uint64_t records,
                        Fn&& fn) {
  if (b.size() < header_at + 16) return;
  const uint64_t used = header_at + static_cast<uint64_t>(le32(b, header_at + 4));
  const uint64_t end = std::min<uint64_t>(b.size(), header_at + static_cast<uint64_t>(le32(b, header_at + 8)));
  std::array<uint16_t, 255> units;
  size_t taken = 0;
  for (uint64_t p = (used + 7) / 8 * 8; p + 16 + 66 <= end && taken < kMaxEntriesPerBlock;) {
    const uint64_t entry_len = le16(b, p + 8);
    const uint64_t key_len = le16(b, p + 10);
    const uint64_t key = p + 16;
    const uint64_t reference = le64(b, p);
    const uint64_t name_len = b[key + 64];
    const uint8_t name_space = b[key + 65];
    const bool whole = entry_len % 8 == 0 && key_len >= 66 + 2 * name_len && entry_len >= 16 + key_len &&
                       p + entry_len <= end && name_len > 0 && name_space <= 3;
    if (!whole || (le64(b, key) & kRecordNumberMask) != directory ||
        (reference & kRecordNumberMask) >= records) {
      p += 8;
      continue;
    }
    if (RawIndexKey k; read_index_key(b, p, key, name_len, units, k)) {
      fn(k);
      ++taken;
    }
    p += entry_len;
  }
}

// Whether an index block's key is a name the phase checks: not a DOS name,
// a folder, an empty file or a file larger than the volume.
bool lists_block_name(const RawIndexKey& k, uint64_t volume_size) {
  return !(k.name_space == kNamespaceDos || k.size == 0 || (k.file_attributes & 0x10) || k.size > volume_size);
}

// Hands a key of an index node to the nameless records' search; stale: a
// key left behind the node's live entries.
void offer_key(NtfsScanRun& run, const RawIndexKey& k, std::string& utf8, bool stale = false) {
  utf8.clear();
  append_utf16_as_utf8(utf8, k.units());
  run.nameless.offer(k.reference, run.context.records.sequence(k.reference & kRecordNumberMask), utf8,
                     k.name_space, k.parent_reference, k.created, k.modified, stale);
}

// A set of 64-bit keys with open addressing (the index pass remembers
// millions of them; a node per key costs more than the rest of the pass).
class KeySet {
 public:
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    if (cap > slots_.size()) rehash(cap);
  }
  size_t size() const { return size_ + (has_zero_ ? 1 : 0); }
  // True when the key was not there before.
  bool insert(uint64_t key) {
    if (key == 0) return !std::exchange(has_zero_, true);
    if (2 * (size_ + 1) > slots_.size()) rehash(std::max<size_t>(16, 2 * slots_.size()));
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(key * 0x9E3779B97F4A7C15ull >> 17) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == key) return false;
      if (slots_[i] == 0) {
        slots_[i] = key;
        ++size_;
        return true;
      }
    }
  }

 private:
  void rehash(size_t cap) {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(cap, 0);
    size_ = 0;
    for (uint64_t k : old) {
      if (k != 0) insert(k);
    }
  }
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
  bool has_zero_ = false;
};

class IndexPhase {
 public:
  explicit IndexPhase(NtfsScanRun& run) : run_(run) {
    if (auto* device = dynamic_cast<const CachedDeviceReader*>(&run.stream)) uncached_.emplace(*device);
    const ByteReader& direct = uncached_ ? static_cast<const ByteReader&>(*uncached_) : run_.stream;
    if (run.index_ahead) ahead_.emplace(*run.index_ahead, direct);
  }

  void run() {
    emit_scan_event(run_.sink, ScanStarted{"directory_index", run_.total_bytes});
    start_ = std::chrono::steady_clock::now();
    const uint64_t n = std::max<uint64_t>(run_.context.mft_record_count, 1);
    const uint64_t record_size = run_.volume.file_record_size();
    const NtfsRecordTable& table = run_.context.records;
    // A name of the MFT pass's table that its record still carries is
    // remembered by its record alone (a record carries one such name).
    current_seen_.assign(static_cast<size_t>(table.size()), false);
    remembered_.reserve(4'096);
    size_t next_dir = 0;
    for (uint64_t r = 0; r < n; ++r) {
      if (run_.cancelled()) break;
      if (r % kProgressEvery == 0 || r + 1 == n) {
        const uint64_t done = saturating_mul(r + 1, record_size);
        emit_scan_event(run_.sink, ScanProgress{done, run_.mft_files + run_.index_entries,
                                                scan_mb_per_sec(done, start_)});
      }
      if (table.empty()) {
        auto rec = run_.volume.read_record(run_.stream, r);
        if (rec && rec->is_directory()) directory(*rec);
      } else if (next_dir < table.directories().size() && table.directories()[next_dir] == r) {
        if (run_.index_ahead) run_.index_ahead->release_below(r);
        auto rec = table.directory_record(run_.volume, run_.stream, next_dir++);
        if (rec && rec->is_directory()) directory(*rec);
      }
      if (gathered_ >= kCheckBatch) check_and_send();
    }
    check_and_send();
  }

 private:
  void directory(const FileRecord& rec) {
    const bool naming = !run_.nameless.wanted.empty();
    const AttributeWalk walk = walk_attributes(run_.volume, run_.stream, rec);
    const Attribute* root = find_i30_attribute(walk, kAttrIndexRoot);
    if (!root || root->non_resident) return;
    auto value = root->resident_value();
    if (!value) return;
    const std::span<const uint8_t> v = *value;
    if (v.size() < 32) return;
    if (naming) for_each_node_key(v, 16, [&](const RawIndexKey& k) { offer_key(run_, k, utf8_); });
    const uint64_t entries_offset = le32(v, 16);
    const uint64_t index_length = le32(v, 20);
    if (!(entries_offset + 16 < v.size()) || index_length + 16 > v.size()) return;
    // A deleted folder was emptied first: its root may say it is small
    // again while its blocks still hold the names it had, stale, which name
    // the records that lost their own.
    stale_directory_ = naming && !rec.in_use() ? std::optional<uint64_t>(rec.number) : std::nullopt;
    if ((v[28] & 1) == 0 && !stale_directory_) return;
    const uint64_t block_size = le32(v, 8);
    if (block_size < 40 || block_size > kMaxIndexBlockBytes) return;

    const Attribute* alloc = find_i30_attribute(walk, kAttrIndexAllocation);
    if (!alloc) return;
    auto opened = open_attribute_value(run_.volume, walk, *alloc);
    if (!opened) return;
    AttributeValue& value_reader = *opened;
    // Never walk further than the clusters the value maps (a damaged size
    // field must not turn into billions of reads).
    uint64_t length = value_reader.length();
    if (value_reader.kind() != AttributeValue::Kind::Resident) {
      uint64_t mapped = 0;
      for (const DataRun& dr : value_reader.runs()) {
        mapped = std::max(mapped, saturating_mul(dr.end_vcn(), value_reader.cluster_size()));
      }
      length = std::min({length, mapped, run_.volume.volume_size()});
    }
    // The blocks are read many at a time past the block cache; a piece that
    // cannot be read whole is read again block by block (also past the
    // cache, whose 64 KiB blocks would fail as a whole), so that only the
    // index blocks that fail are passed over.
    const uint64_t per_piece = std::max<uint64_t>(kIndexPieceBytes / block_size, 1);
    const ByteReader& stream = ahead_ ? static_cast<const ByteReader&>(*ahead_)
                       : uncached_ ? static_cast<const ByteReader&>(*uncached_)
                                   : run_.stream;
    const uint64_t blocks = length / block_size;
    for (uint64_t first = 0; first < blocks && !run_.cancelled(); first += per_piece) {
      const uint64_t count = std::min(per_piece, blocks - first);
      const size_t want = static_cast<size_t>(count * block_size);
      if (piece_.size() < want) piece_.resize(want);
      const std::span<uint8_t> piece = std::span<uint8_t>(piece_).first(want);
      const size_t got = read_attribute_value_at(stream, value_reader, first * block_size, piece).value_or(0);
      for (uint64_t k = 0; k < count && !run_.cancelled(); ++k) {
        const std::span<uint8_t> block = piece.subspan(static_cast<size_t>(k * block_size), block_size);
        if (got < want) {
          auto one = read_attribute_value_at(stream, value_reader, (first + k) * block_size, block);
          if (!one || *one != block.size()) continue;
        }
        index_block(block);
      }
    }
  }

  // One block read whole: its keys offered to the nameless records, its
  // names gathered for the check (each distinct record and name once).
  void index_block(std::span<uint8_t> block) {
    if (std::memcmp(block.data(), "INDX", 4) != 0) return;
    apply_update_sequence(block);
    if (!run_.nameless.wanted.empty()) {
      for_each_node_key(block, 24, [&](const RawIndexKey& k) { offer_key(run_, k, utf8_); });
      if (stale_directory_) {
        for_each_stale_key(block, 24, *stale_directory_, run_.context.mft_record_count,
                           [&](const RawIndexKey& k) { offer_key(run_, k, utf8_, /*stale=*/true); });
      }
    }
    if (block.size() < 40) return;
    const uint64_t volume_size = run_.volume.volume_size();
    const NtfsRecordTable& table = run_.context.records;
    bool full = false;
    for_each_node_key(block, 24, [&](const RawIndexKey& k) {
      if (full || !lists_block_name(k, volume_size)) return;
      if (remembered() >= kMaxRemembered) {
        full = true;
        return;
      }
      const uint64_t record = k.reference & kRecordNumberMask;
      utf8_.clear();
      append_utf16_as_utf8(utf8_, k.units());
      if (record < current_seen_.size()) {
        // A name its record still carries is never listed: it counts only
        // as remembered, and towards the next check.
        if (auto n = table.name(record); n && n->name == utf8_) {
          if (!current_seen_[static_cast<size_t>(record)]) {
            current_seen_[static_cast<size_t>(record)] = true;
            ++current_count_;
            ++gathered_;
          }
          return;
        }
      }
      if (!remembered_.insert(pair_key(record, utf8_))) return;
      pending_.push_back({record, utf8_, k.size});
      ++gathered_;
    });
  }

  uint64_t remembered() const { return remembered_.size() + current_count_; }

  // Checks the gathered names against the names their records carry (from
  // the MFT pass's table; without one, reading the records in ascending
  // order, each once), then sends the survivors in the order found.
  void check_and_send() {
    gathered_ = 0;
    if (pending_.empty()) return;
    const NtfsRecordTable& table = run_.context.records;
    std::unordered_map<uint64_t, std::optional<std::string>> names;
    if (table.empty()) {
      std::vector<uint64_t> records;
      records.reserve(pending_.size());
      for (const IndexBlockName& e : pending_) records.push_back(e.record);
      std::sort(records.begin(), records.end());
      records.erase(std::unique(records.begin(), records.end()), records.end());
      names.reserve(records.size());
      for (uint64_t r : records) {
        if (run_.cancelled()) break;
        names.emplace(r, current_name(run_, r));
      }
    }
    for (IndexBlockName& e : pending_) {
      if (!table.empty() && e.record < table.size()) {
        // The MFT pass's table answers at once.
        if (auto n = table.name(e.record); n && n->name == e.name) continue;
      } else if (!table.empty()) {
        if (auto n = current_name(run_, e.record); n && *n == e.name) continue;
      } else {
        auto it = names.find(e.record);
        if (it == names.end()) continue;  // cancelled before its check
        if (it->second && *it->second == e.name) continue;
      }
      ScanEntry s;
      s.record_number = e.record;
      s.path = "\\" + e.name;
      s.name = std::move(e.name);
      s.size = e.size;
      s.is_dir = false;
      s.deleted = true;
      s.recoverability_score = kScoreNtfsIndexEntry;
      s.source = FileSource::NtfsIndex;
      run_.push_entry(std::move(s));
      ++run_.index_entries;
    }
    pending_.clear();
  }

  NtfsScanRun& run_;
  std::optional<UncachedReads> uncached_;
  std::optional<IndexReadAhead::Stream> ahead_;  // the blocks read ahead, else uncached_
  std::chrono::steady_clock::time_point start_;
  std::vector<uint8_t> piece_;
  std::string utf8_;
  std::vector<IndexBlockName> pending_;
  size_t gathered_ = 0;           // names gathered since the last check, pending or not
  KeySet remembered_;             // (record, name) of the pending names, and of those sent
  std::vector<bool> current_seen_;  // records whose current name was met
  uint64_t current_count_ = 0;
  // The deleted directory whose blocks are being read, when records wait
  // for names: its blocks' stale entries are offered too.
  std::optional<uint64_t> stale_directory_;
};

}  // namespace

std::vector<IndexNodeKey> parse_index_node_keys(std::span<const uint8_t> b, uint64_t header_at) {
  std::vector<IndexNodeKey> out;
  for_each_node_key(b, header_at, [&](const RawIndexKey& k) {
    std::string name = utf16_to_utf8(k.units());
    out.push_back({k.reference, k.parent_reference, std::move(name), k.name_space, k.size, k.file_attributes,
                   k.created, k.modified});
  });
  return out;
}

std::vector<IndexBlockName> parse_index_block_names(std::span<const uint8_t> b, uint64_t volume_size) {
  std::vector<IndexBlockName> out;
  if (b.size() < 40) return out;
  for_each_node_key(b, 24, [&](const RawIndexKey& k) {
    if (!lists_block_name(k, volume_size)) return;
    out.push_back({k.reference & kRecordNumberMask, utf16_to_utf8(k.units()), k.size});
  });
  return out;
}

void run_directory_index_phase(NtfsScanRun& run) { IndexPhase(run).run(); }

}  // namespace kd
