#include "ntfs_scan/mft_pass.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "device/device_reader.h"
#include "device/direct_reads.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/file_name.h"
#include "ntfs/layout.h"
#include "ntfs/record_view.h"
#include "common/utf.h"
#include "ntfs_scan/mft_read_ahead.h"
#include "ntfs_scan/mft_record.h"
#include "ntfs_scan/recoverability.h"
#include "ntfs_scan/record_retry.h"
#include "device/uncached_reads.h"

namespace kd {

using namespace ntfs;

namespace {

constexpr uint64_t kProgressEvery = 256;
constexpr int kMaxPathDepth = 64;
// The MFT is read in pieces of this many bytes (whole records).
constexpr size_t kMftReadBytes = 1u << 20;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The first record number of a user file: lower ones are the file system's own.
constexpr uint64_t kFirstUserRecord = 24;
constexpr uint64_t kRecordExtend = 11;

// The cheap first look at a record's bytes: deleted records, and on a lost
// volume those in use too, may become entries.
bool mft_pass_reports(const NtfsScanRun& run, std::span<const uint8_t> record) {
  return (record[22] & kRecordInUse) == 0 || run.include_existing;
}

// Which records the MFT pass lists: deleted ones, and on a lost volume
// those in use too, except the file system's own files.
bool lists_record(const NtfsScanRun& run, uint64_t number, bool in_use, uint64_t parent) {
  if (!in_use) return true;
  return run.include_existing && number >= kFirstUserRecord && parent != kRecordExtend;
}

// A record of the MFT pass as an entry still without its path (and, when a
// deleted record lost its name, without its name: `named` false), or
// nothing when it is passed over.
std::optional<NtfsNamelessRecords::Held> deleted_entry(NtfsScanRun& run, uint64_t number, std::vector<uint8_t> bytes) {
  const bool in_use = bytes.size() > 22 && (bytes[22] & kRecordInUse) != 0;
  auto rec = run.volume.parse_record(number, std::move(bytes));
  if (!rec) return std::nullopt;
  // An extension record is a part of its base record's file, not a file.
  if (rec->base_reference != 0) return std::nullopt;
  const AttributeWalk walk = walk_attributes(run.volume, run.stream, *rec);
  auto fname = preferred_file_name(walk);
  const FileNameAttr* fn = fname && *fname ? &**fname : nullptr;
  // A file in use is listed under its own name only.
  if (in_use && !fn) return std::nullopt;
  if (fn && !lists_record(run, number, in_use, fn->parent_record())) return std::nullopt;
  NtfsNamelessRecords::Held h;
  ScanEntry& e = h.entry;
  e.record_number = number;
  if (fn) {
    e.name = fn->name_utf8();
    if (e.name.empty()) return std::nullopt;
    h.named = true;
    h.parent = fn->parent_record();
  }
  if (auto si = read_standard_information(walk)) {
    e.created = ntfs_time_to_unix(si->created);
    e.modified = ntfs_time_to_unix(si->modified);
  } else if (fn) {
    e.created = ntfs_time_to_unix(fn->created);
    e.modified = ntfs_time_to_unix(fn->modified);
  }
  e.deleted = !in_use;
  e.source = FileSource::NtfsMft;
  if (rec->is_directory()) {
    e.is_dir = true;
    e.size = 0;
    e.recoverability_score = in_use ? kScoreExistingEntry : score_recoverability(kScoreNtfsMftFolder, std::nullopt);
    return h;
  }
  const Attribute* data = walk.find(kAttrData);
  if (!data && !fn) return std::nullopt;
  e.size = data ? data->value_size() : fn->data_size;
  if (e.size == 0 || e.size > run.volume.volume_size()) return std::nullopt;
  if (!data || !open_attribute_value(run.volume, walk, *data)) return std::nullopt;
  e.recoverability_score =
      in_use ? kScoreExistingEntry : score_recoverability(kScoreNtfsMftFile, overwritten_fraction(run.context, walk));
  return h;
}

// Where a non-resident data stream's bytes lie when they are one run read
// back as they are: one run, not sparse, compressed or encrypted, written
// to its end (its initialized size is its size), inside the volume.
std::optional<uint64_t> single_run_start(const NtfsScanRun& run, const AttributeRef& data,
                                         const std::vector<DataRun>& runs, uint64_t size) {
  constexpr size_t kNonResidentHeader = 0x40;
  if (runs.size() != 1 || runs[0].sparse || data.bytes.size() < kNonResidentHeader) return std::nullopt;
  const uint16_t flags = static_cast<uint16_t>(data.bytes[12] | (data.bytes[13] << 8));
  if ((flags & (0x0001 | 0x4000 | 0x8000)) != 0) return std::nullopt;
  uint64_t initialized = 0;
  for (int i = 7; i >= 0; --i) initialized = (initialized << 8) | data.bytes[0x38 + i];
  if (initialized != size) return std::nullopt;
  const uint64_t cs = run.volume.cluster_size();
  const uint64_t volume = run.volume.volume_size();
  if (cs == 0 || runs[0].lcn > volume / cs || runs[0].clusters > volume / cs) return std::nullopt;
  const uint64_t start = runs[0].lcn * cs;
  if (runs[0].clusters * cs < size || start > volume || size > volume - start) return std::nullopt;
  return start;
}

// The same entry deleted_entry makes, from a record read in place (no
// copy of the record or of its attributes): for every record without an
// attribute list.  The steps and their order are deleted_entry's.
std::optional<NtfsNamelessRecords::Held> record_entry(NtfsScanRun& run, uint64_t number, const MftRecord& record,
                                                      std::vector<DataRun>& runs) {
  const RecordHeaderView& header = *record.header();
  const OwnAttributes& own = record.attributes();
  const bool in_use = header.in_use();
  if (header.base_reference != 0) return std::nullopt;
  const auto fn = own.preferred_file_name();
  if (in_use && !fn) return std::nullopt;
  const uint64_t parent = fn ? le64(*fn, 0) & kRecordNumberMask : 0;
  if (fn && !lists_record(run, number, in_use, parent)) return std::nullopt;
  NtfsNamelessRecords::Held h;
  ScanEntry& e = h.entry;
  e.record_number = number;
  if (fn) {
    const size_t count = (*fn)[64];
    std::array<uint16_t, 255> units;
    for (size_t i = 0; i < count; ++i) units[i] = le16(*fn, 66 + 2 * i);
    append_utf16_as_utf8(e.name, std::span<const uint16_t>(units.data(), count));
    if (e.name.empty()) return std::nullopt;
    h.named = true;
    h.parent = parent;
  }
  if (auto si = own.standard_information()) {
    e.created = ntfs_time_to_unix(si->created);
    e.modified = ntfs_time_to_unix(si->modified);
  } else if (fn) {
    e.created = ntfs_time_to_unix(le64(*fn, 8));
    e.modified = ntfs_time_to_unix(le64(*fn, 16));
  }
  e.deleted = !in_use;
  e.source = FileSource::NtfsMft;
  if (header.is_directory()) {
    e.is_dir = true;
    e.size = 0;
    e.recoverability_score = in_use ? kScoreExistingEntry : score_recoverability(kScoreNtfsMftFolder, std::nullopt);
    return h;
  }
  const AttributeRef* data = own.find_unnamed(kAttrData);
  if (!data && !fn) return std::nullopt;
  e.size = data ? data->value_size() : le64(*fn, 48);
  if (e.size == 0 || e.size > run.volume.volume_size()) return std::nullopt;
  if (!data) return std::nullopt;
  // The value must open (open_attribute_value): a resident value inside its
  // attribute, or the first extent with runs that decode.
  std::optional<double> fraction;
  if (!data->non_resident) {
    if (!data->resident_value()) return std::nullopt;
  } else {
    if (data->lowest_vcn() != 0) return std::nullopt;
    if (!decode_data_runs_into(data->run_list(), 0, UINT64_MAX / run.volume.cluster_size(), runs)) {
      return std::nullopt;
    }
    if (!in_use) fraction = overwritten_fraction_of_runs(run.context, runs);
    e.data_start = single_run_start(run, *data, runs, e.size);
  }
  e.recoverability_score = in_use ? kScoreExistingEntry : score_recoverability(kScoreNtfsMftFile, fraction);
  return h;
}

// No record: a path that waits for none.
constexpr uint64_t kNoRecord = UINT64_MAX;

// The path of a record from its name and parent, as build_ntfs_path gives
// it; *waits is set when a folder on the way lost its name (and is a record
// an index may still name), and that record is added to the wanted ones.
// While the MFT pass reads, the records from read_below on are not known
// yet: a path that goes through one gives nothing and names it in *blocked.
std::string path_of(NtfsScanContext& ctx, const ByteReader& stream, const std::string& name, uint64_t parent,
                    NtfsNamelessRecords* nameless, bool* waits, uint64_t read_below = kNoRecord,
                    uint64_t* blocked = nullptr);

// The entries of the MFT pass on their way out: each goes as soon as every
// folder of its path has been read, so that the page lists files while the
// MFT is still being read; until then it waits under the first folder of its
// path the pass has not read yet.
class MftEntriesOut {
 public:
  explicit MftEntriesOut(NtfsScanRun& run) : run_(run) {}
  // An entry of a record below read_below, every record below which has been read.
  void offer(NtfsNamelessRecords::Held h, uint64_t read_below) {
    if (!h.named) {
      // A record that lost its name waits for a directory index to give one.
      run_.nameless.wanted.emplace(h.entry.record_number, std::nullopt);
      run_.nameless.held.push_back(std::move(h));
      return;
    }
    bool waits = false;
    uint64_t blocked = kNoRecord;
    std::string path = path_of(run_.context, run_.stream, h.entry.name, h.parent, &run_.nameless, &waits, read_below,
                               &blocked);
    if (blocked != kNoRecord) {
      waiting_.emplace(blocked, std::move(h));
      return;
    }
    h.entry.path = std::move(path);
    if (waits) {
      run_.nameless.held.push_back(std::move(h));
    } else {
      run_.push_entry(std::move(h.entry));
    }
  }
  // Every record below read_below has been read: the entries that waited
  // for one of them go on (to wait for a later folder, or out).
  void read_up_to(uint64_t read_below) {
    while (!waiting_.empty() && waiting_.begin()->first < read_below) {
      NtfsNamelessRecords::Held h = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
      offer(std::move(h), read_below);
    }
  }

 private:
  NtfsScanRun& run_;
  std::multimap<uint64_t, NtfsNamelessRecords::Held> waiting_;
};

// The records placed in whole of `count` records from `first` read into
// buf, `got` being the bytes that read placed (none when it failed).  After
// a failed read the records are read again a sector at a time: each record
// that touches a sector that still fails (within its bytes in use) is marked
// in `unreadable` and counted in run.unreadable_records.
uint64_t settle_records(NtfsScanRun& run, MftRecordRetry& retry, AttributeValue& mft, uint64_t first, uint64_t count,
                        std::span<uint8_t> buf, std::optional<size_t> got, std::vector<bool>& unreadable) {
  const uint32_t record_size = run.volume.file_record_size();
  unreadable.assign(static_cast<size_t>(count), false);
  if (got) return *got / record_size;
  for (uint64_t k = 0; k < count; ++k) {
    const auto one = buf.subspan(static_cast<size_t>(k * record_size), record_size);
    if (!retry.read(mft, (first + k) * record_size, one)) {
      unreadable[static_cast<size_t>(k)] = true;
      ++run.unreadable_records;
    }
  }
  return count;
}

// The MFT pass: every record read once, in large pieces.  Names, parents
// and directory records go to the context's record table; the deleted
// records become entries, sent once the table is complete (their paths need
// it), except those that wait for a name from the directory indexes.
void mft_phase(NtfsScanRun& run) {
  AttributeValue mft = run.volume.mft_value();
  const uint64_t count = run.context.mft_record_count;
  const uint32_t record_size = run.volume.file_record_size();
  NtfsRecordTable& table = run.context.records;
  table.reset(count);
  MftEntriesOut out(run);
  std::vector<NtfsNamelessRecords::Held> found;  // of the piece in hand
  std::optional<UncachedReads> uncached;
  std::optional<DirectReads> direct;  // for the sector retry of a failed piece
  if (auto* device = dynamic_cast<const CachedDeviceReader*>(&run.stream)) {
    uncached.emplace(*device);
    direct.emplace(*device);
  }
  const ByteReader& stream = uncached ? static_cast<const ByteReader&>(*uncached) : run.stream;
  MftRecordRetry retry(direct ? static_cast<const ByteReader&>(*direct) : stream, direct ? direct->sector() : 512);
  if (record_size >= 24) {
    const uint64_t per_read = std::max<uint64_t>(kMftReadBytes / record_size, 1);
    // On a device the pieces are read ahead on a thread of their own.
    std::optional<MftReadAhead> ahead;
    std::vector<uint8_t> own;
    if (uncached) {
      ahead.emplace(run.volume, static_cast<const CachedDeviceReader&>(run.stream), count, per_read);
      // The index pass wants only the blocks of directories; it needs no
      // read ahead when it will not run.
      if (run.wants_index_pass) {
        run.index_ahead = std::make_unique<IndexReadAhead>(static_cast<const CachedDeviceReader&>(run.stream));
      }
    } else {
      own.resize(static_cast<size_t>(per_read * record_size));
    }
    std::vector<bool> unreadable;
    MftRecord record;
    std::vector<DataRun> runs;
    for (uint64_t first = 0; first < count && !run.cancelled(); first += per_read) {
      const uint64_t n = std::min(per_read, count - first);
      std::span<uint8_t> buf;
      std::optional<size_t> got;
      if (ahead) {
        auto piece = ahead->next();
        if (!piece) break;
        buf = piece->bytes;
        got = piece->placed;
      } else {
        buf = std::span<uint8_t>(own).first(static_cast<size_t>(n * record_size));
        got = read_attribute_value_at(stream, mft, first * record_size, buf);
      }
      const uint64_t placed = settle_records(run, retry, mft, first, n, buf, got, unreadable);
      for (uint64_t k = 0; k < n; ++k) {
        const uint64_t i = first + k;
        const std::span<uint8_t> rec =
            k < placed && !unreadable[static_cast<size_t>(k)]
                ? buf.subspan(static_cast<size_t>(k * record_size), record_size)
                : std::span<uint8_t>();
        if (!rec.empty() && std::memcmp(rec.data(), "FILE", 4) == 0) {
          const bool reports = mft_pass_reports(run, rec);
          record.take(rec);  // the fix-ups, in place
          if (run.index_ahead && record.header() && record.header()->is_directory()) {
            const auto ranges = index_allocation_ranges(run.volume, record);
            if (!ranges.empty()) run.index_ahead->add(i, ranges);
          }
          if (reports && record.header()) {
            // A record with an attribute list takes the full walk, from its
            // bytes as on disk.
            auto h = record.attributes().has_attribute_list ? deleted_entry(run, i, record.on_disk())
                                                            : record_entry(run, i, record, runs);
            if (h) {
              if (h->named && !h->entry.is_dir) ++run.mft_files;
              found.push_back(std::move(*h));
            }
          }
          table.add(run.volume, run.stream, i, record);
        }
        if ((i + 1) % kProgressEvery == 0 || i + 1 == count) {
          const uint64_t done = saturating_mul(i + 1, record_size);
          emit_scan_event(run.sink, ScanProgress{done, run.mft_files, scan_mb_per_sec(done, run.start)});
        }
        if (run.cancelled()) break;
      }
      // The piece's records are in the table: its entries go out, and those
      // that waited for one of its folders.
      const uint64_t read_below = first + n;
      for (auto& h : found) out.offer(std::move(h), read_below);
      found.clear();
      out.read_up_to(read_below);
    }
  }
  // After the pass (or a cancel): the records not read give no names.
  for (auto& h : found) out.offer(std::move(h), kNoRecord);
  out.read_up_to(kNoRecord);
}

// The entries that waited for names: each nameless record takes the name
// its best index entry gives, then every held entry gets its path and is
// sent.  A nameless record that no index names is not listed.
void send_held_entries(NtfsScanRun& run) {
  NtfsRecordTable& table = run.context.records;
  for (const auto& [record, name] : run.nameless.wanted) {
    if (name) table.set_name(record, name->name, name->parent);
  }
  for (auto& h : run.nameless.held) {
    ScanEntry& e = h.entry;
    if (!h.named) {
      auto it = run.nameless.wanted.find(e.record_number);
      if (it == run.nameless.wanted.end() || !it->second || it->second->name.empty()) continue;
      e.name = it->second->name;
      h.parent = it->second->parent;
      if (!e.modified) {
        e.created = ntfs_time_to_unix(it->second->created);
        e.modified = ntfs_time_to_unix(it->second->modified);
      }
      if (!e.is_dir) ++run.mft_files;
    }
    e.path = path_of(run.context, run.stream, e.name, h.parent, nullptr, nullptr);
    run.push_entry(std::move(e));
  }
  run.nameless.held.clear();
}

std::string path_of(NtfsScanContext& ctx, const ByteReader& stream, const std::string& name, uint64_t parent,
                    NtfsNamelessRecords* nameless, bool* waits, uint64_t read_below, uint64_t* blocked) {
  // The name, at most kMaxPathDepth folders and "<unknown>".
  std::array<std::string_view, kMaxPathDepth + 2> parts;
  size_t count = 0;
  parts[count++] = name;
  uint64_t current = parent;
  const NtfsRecordTable& table = ctx.records;
  for (int steps = 0; steps < kMaxPathDepth && current != kRecordRoot; ++steps) {
    std::optional<std::pair<std::string_view, uint64_t>> step;
    if (!table.empty()) {
      if (auto n = table.name(current)) {
        step.emplace(n->name, n->parent);
      } else if (current < table.size() && current >= read_below && blocked) {
        *blocked = current;
        return {};
      } else if (current < table.size() && waits) {
        *waits = true;
        nameless->wanted.emplace(current, std::nullopt);
      }
    }
    if (table.empty() || (!step && current >= table.size())) {
      auto it = ctx.name_cache.find(current);
      if (it == ctx.name_cache.end()) {
        std::optional<NtfsNameCacheEntry> got;
        if (auto rec = ctx.volume->read_record(stream, current)) {
          const AttributeWalk walk = walk_attributes(*ctx.volume, stream, *rec);
          if (auto fn = preferred_file_name(walk); fn && *fn) {
            got = NtfsNameCacheEntry{(*fn)->name_utf8(), (*fn)->parent_record()};
          }
        }
        it = ctx.name_cache.emplace(current, std::move(got)).first;
      }
      if (it->second) step.emplace(it->second->name, it->second->parent);
    }
    if (!step) {
      parts[count++] = "<unknown>";
      break;
    }
    parts[count++] = step->first;
    if (step->second == current) break;
    current = step->second;
  }
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += 1 + parts[i].size();
  std::string path;
  path.reserve(length);
  for (size_t i = count; i-- > 0;) {
    path += '\\';
    path += parts[i];
  }
  return path;
}

}  // namespace

void NtfsScanRun::push_entry(ScanEntry e) {
  if (trim_enabled) e.recoverability_score = apply_trim_penalty(e.recoverability_score);
  path_bound.apply(e);
  batch.push(std::move(e));
}

int64_t ntfs_time_to_unix(uint64_t t) {
  return static_cast<int64_t>(t / 10'000'000) - 11'644'473'600;
}

std::string build_ntfs_path(NtfsScanContext& ctx, const ByteReader& stream, const std::string& name, uint64_t parent) {
  return path_of(ctx, stream, name, parent, nullptr, nullptr);
}

void NtfsNamelessRecords::offer(uint64_t reference, uint16_t record_sequence, std::string_view name,
                                uint8_t name_space, uint64_t parent, uint64_t created, uint64_t modified,
                                bool stale) {
  if (wanted.empty() || name.empty()) return;
  auto it = wanted.find(reference & kRecordNumberMask);
  if (it == wanted.end()) return;
  IndexName n{std::string(name), parent & kRecordNumberMask, (reference >> 48) == record_sequence,
              name_space == kNamespaceDos, stale, created, modified};
  const auto rank = [](const IndexName& x) {
    return (x.same_sequence ? 4 : 0) + (x.stale ? 0 : 2) + (x.dos ? 0 : 1);
  };
  if (!it->second || rank(n) > rank(*it->second)) it->second = std::move(n);
}

Expected<ScanPassesResult, std::string> run_ntfs_scan_passes(EventSink& sink, const NtfsVolume& volume,
                                                             const ByteReader& stream, const CancelFlag& cancel,
                                                             bool trim_enabled, const NtfsScanPhases& phases,
                                                             bool include_existing) {
  auto opening = begin_ntfs_scan(volume, stream);
  if (!opening) {
    const std::string text = "failed to open MFT: " + opening.error().text();
    emit_scan_error(sink, text);
    return unexpected(text);
  }
  NtfsScanContext* ctx = &opening->context;
  NtfsScanRun run{sink, volume, stream, *ctx, cancel, trim_enabled, ScanBatch(sink), {},
                  std::chrono::steady_clock::now(), 0, 0, 0, 0, {}};
  run.include_existing = include_existing;
  if (phases.keep_listed) run.batch.keep_listed();
  run.total_bytes = saturating_mul(volume.file_record_size(), std::max<uint64_t>(ctx->mft_record_count, 1));
  emit_scan_event(sink, ScanStarted{"mft", run.total_bytes});
  // The bitmap (only the scores need it) is read after Started.
  if (auto b = read_ntfs_bitmap(*opening, stream); !b) {
    const std::string text = "failed to open MFT: " + b.error().text();
    emit_scan_error(sink, text);
    return unexpected(text);
  }
  run.wants_index_pass = static_cast<bool>(phases.directory_index);
  mft_phase(run);
  if (!run.cancelled() && phases.directory_index) phases.directory_index(run);
  run.index_ahead.reset();
  send_held_entries(run);
  run.batch.finish();
  ScanPassesResult out;
  out.files = run.mft_files + run.index_entries;
  out.listed = run.batch.take_listed();
  out.unreadable_records = run.unreadable_records;
  if (trim_enabled) {
    out.carved_entry = [](ScanEntry& e) { e.recoverability_score = apply_trim_penalty(e.recoverability_score); };
  }
  return out;
}

}  // namespace kd
