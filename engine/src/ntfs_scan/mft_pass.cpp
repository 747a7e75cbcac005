#include "ntfs_scan/mft_pass.h"

#include <algorithm>
#include <cstring>

#include "ntfs/attribute_walk.h"
#include "ntfs/file_name.h"
#include "ntfs/layout.h"
#include "ntfs_scan/recoverability.h"

namespace kd {

using namespace ntfs;

namespace {

constexpr uint64_t kProgressEvery = 256;
constexpr int kMaxPathDepth = 64;

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Sends the pending entries, then Error with the text; gives the text back.
Expected<void, std::string> fail_scan(NtfsScanRun& run, const std::string& reader_text) {
  run.batch.finish();
  const std::string text = EngineError::ntfs(reader_text).text();
  emit_scan_error(run.sink, text);
  return unexpected(text);
}

// The first record number of a user file: lower ones are the file system's own.
constexpr uint64_t kFirstUserRecord = 24;
constexpr uint64_t kRecordExtend = 11;

// Which records the MFT pass lists: deleted ones, and on a lost volume
// those in use too, except the file system's own files.
bool lists_record(const NtfsScanRun& run, uint64_t number, bool in_use, uint64_t parent) {
  if (!in_use) return true;
  return run.include_existing && number >= kFirstUserRecord && parent != kRecordExtend;
}

// One record of the MFT pass: its entry, or nothing when it is passed over.
std::optional<ScanEntry> deleted_entry(NtfsScanRun& run, uint64_t number, std::vector<uint8_t> bytes) {
  const bool in_use = bytes.size() > 22 && (bytes[22] & kRecordInUse) != 0;
  auto rec = run.volume.parse_record(number, std::move(bytes));
  if (!rec) return std::nullopt;
  // An extension record is a part of its base record's file, not a file.
  if (rec->base_reference != 0) return std::nullopt;
  const AttributeWalk walk = walk_attributes(run.volume, run.stream, *rec);
  auto fname = preferred_file_name(walk);
  if (!fname || !*fname) return std::nullopt;
  const FileNameAttr& fn = **fname;
  if (!lists_record(run, number, in_use, fn.parent_record())) return std::nullopt;
  ScanEntry e;
  e.record_number = number;
  e.name = fn.name_utf8();
  if (e.name.empty()) return std::nullopt;
  e.path = build_ntfs_path(run.context, run.stream, e.name, fn.parent_record());
  if (auto si = read_standard_information(walk)) {
    e.created = ntfs_time_to_unix(si->created);
    e.modified = ntfs_time_to_unix(si->modified);
  } else {
    e.created = ntfs_time_to_unix(fn.created);
    e.modified = ntfs_time_to_unix(fn.modified);
  }
  e.deleted = !in_use;
  e.source = FileSource::NtfsMft;
  if (rec->is_directory()) {
    e.is_dir = true;
    e.size = 0;
    e.recoverability_score = in_use ? kScoreExistingEntry : score_recoverability(kScoreNtfsMftFolder, std::nullopt);
    return e;
  }
  const Attribute* data = walk.find(kAttrData);
  e.size = data ? data->value_size() : fn.data_size;
  if (e.size == 0 || e.size > run.volume.volume_size()) return std::nullopt;
  if (!data || !open_attribute_value(run.volume, walk, *data)) return std::nullopt;
  e.recoverability_score =
      in_use ? kScoreExistingEntry : score_recoverability(kScoreNtfsMftFile, overwritten_fraction(run.context, walk));
  return e;
}

// The MFT pass.  Gives the reader's text of a fatal failure.
std::optional<std::string> mft_phase(NtfsScanRun& run) {
  AttributeValue mft = run.volume.mft_value();
  const uint64_t count = run.context.mft_record_count;
  const uint32_t record_size = run.volume.file_record_size();
  std::vector<uint8_t> buf(record_size);
  for (uint64_t i = 0; i < count; ++i) {
    if (run.cancelled()) break;
    mft.seek(i * record_size);
    size_t got = 0;
    while (got < buf.size()) {
      auto n = mft.read(run.stream, std::span<uint8_t>(buf).subspan(got));
      if (!n) return "reading MFT record " + std::to_string(i) + " failed: " + n.error().text();
      if (*n == 0) break;
      got += *n;
    }
    const bool candidate = record_size >= 24 && got == record_size && std::memcmp(buf.data(), "FILE", 4) == 0 &&
                           ((buf[22] & kRecordInUse) == 0 || run.include_existing);
    if (candidate) {
      if (auto e = deleted_entry(run, i, buf)) {
        if (!e->is_dir) ++run.mft_files;
        run.push_entry(std::move(*e));
      }
    }
    if ((i + 1) % kProgressEvery == 0 || i + 1 == count) {
      const uint64_t done = saturating_mul(i + 1, record_size);
      emit_scan_event(run.sink, ScanProgress{done, run.mft_files, scan_mb_per_sec(done, run.start)});
    }
  }
  return std::nullopt;
}

}  // namespace

void NtfsScanRun::push_entry(ScanEntry e) {
  if (trim_enabled) e.recoverability_score = apply_trim_penalty(e.recoverability_score);
  batch.push(std::move(e));
}

int64_t ntfs_time_to_unix(uint64_t t) {
  return static_cast<int64_t>(t / 10'000'000) - 11'644'473'600;
}

std::string build_ntfs_path(NtfsScanContext& ctx, ReadSeek& stream, const std::string& name, uint64_t parent) {
  std::vector<std::string> parts{name};
  uint64_t current = parent;
  for (int steps = 0; steps < kMaxPathDepth && current != kRecordRoot; ++steps) {
    auto it = ctx.name_cache.find(current);
    if (it == ctx.name_cache.end()) {
      std::optional<NtfsNameCacheEntry> found;
      if (auto rec = ctx.volume->read_record(stream, current)) {
        const AttributeWalk walk = walk_attributes(*ctx.volume, stream, *rec);
        if (auto fn = preferred_file_name(walk); fn && *fn) {
          found = NtfsNameCacheEntry{(*fn)->name_utf8(), (*fn)->parent_record()};
        }
      }
      it = ctx.name_cache.emplace(current, std::move(found)).first;
    }
    if (!it->second) {
      parts.emplace_back("<unknown>");
      break;
    }
    parts.push_back(it->second->name);
    if (it->second->parent == current) break;
    current = it->second->parent;
  }
  std::string path;
  for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
    path += '\\';
    path += *p;
  }
  return path;
}

Expected<void, std::string> scan_ntfs_volume(EventSink& sink, const NtfsVolume& volume, ReadSeek& stream,
                                             bool deep_scan, const CancelFlag& cancel, bool trim_enabled,
                                             const NtfsScanPhases& phases, bool include_existing) {
  auto ctx = open_ntfs_scan(volume, stream);
  if (!ctx) {
    const std::string text = "failed to open MFT: " + ctx.error().text();
    emit_scan_error(sink, text);
    return unexpected(text);
  }
  NtfsScanRun run{sink, volume, stream, *ctx, cancel, trim_enabled, deep_scan, ScanBatch(sink),
                  std::chrono::steady_clock::now(), 0, 0, 0, 0};
  run.include_existing = include_existing;
  run.total_bytes = saturating_mul(volume.file_record_size(), std::max<uint64_t>(ctx->mft_record_count, 1));
  emit_scan_event(sink, ScanStarted{"mft", run.total_bytes});
  if (auto fatal = mft_phase(run)) return fail_scan(run, *fatal);
  if (!run.cancelled() && phases.directory_index) phases.directory_index(run);
  if (deep_scan && !run.cancelled() && phases.deep_scan) phases.deep_scan(run);
  run.batch.finish();
  emit_scan_event(sink, ScanFinished{run.mft_files + run.index_entries + run.carved_files, elapsed_ms(run.start)});
  return {};
}

}  // namespace kd
