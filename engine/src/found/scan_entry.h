// Found files and the "scan-event" records every scanner sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/event_sink.h"
#include "common/expected.h"
#include "found/listed_extents.h"

namespace kd {

// Which scanner found an entry, and what its record_number means.
enum class FileSource : uint8_t {
  NtfsMft = 0,           // MFT record number
  NtfsIndex = 1,         // MFT record number named by an index entry
  FatDirectory = 2,      // first cluster
  ExfatDirectory = 3,    // first cluster
  Carved = 4,            // byte offset of the file on the volume
  CarvedFragmented = 5,  // byte offset of the first piece on the volume
};

std::string_view file_source_name(FileSource s);
// Every source's name, in the order of the enumeration (the JSON form).
std::span<const std::string_view> file_source_names();
std::optional<FileSource> file_source_from_name(std::string_view name);

struct ScanEntry {
  uint64_t record_number = 0;
  std::string name;
  std::string path;
  uint64_t size = 0;
  bool is_dir = false;
  bool deleted = true;
  std::optional<int64_t> created;   // Unix seconds
  std::optional<int64_t> modified;  // Unix seconds
  uint8_t recoverability_score = 0;
  FileSource source = FileSource::NtfsMft;
  // The scan could not read the name's first letter (a deleted FAT short
  // name): "first_letter_unknown": true after the ten keys, only when set.
  bool first_letter_unknown = false;
  // Where the file's bytes lie on the volume when they are stored in one
  // run from a known first byte (never sent): the deep scan then lists a
  // file its signature search finds there with the same length as this one.
  std::optional<uint64_t> data_start;
};

// The score of a file or folder that still exists on a lost volume: its
// data are where its file system says, nothing was given to other files.
inline constexpr uint8_t kScoreExistingEntry = 100;

// Appends the entry's JSON object (ten keys in order, and
// first_letter_unknown when set) to out.
void append_scan_entry_json(std::string& out, const ScanEntry& e);

struct ScanStarted {
  std::string phase;  // "mft", "directory_index", "filesystem", "deep_scan"
  uint64_t total_bytes = 0;
};
struct ScanProgress {
  uint64_t bytes_scanned = 0;
  uint64_t entries_found = 0;
  double mb_per_sec = 0;
  // Bytes the deep scan has read round so far (see ScanFinished); sent as
  // "unreadable_bytes" only when not 0.
  uint64_t unreadable_bytes = 0;
};
struct ScanFinished {
  uint64_t entries_found = 0;
  uint64_t elapsed_ms = 0;
  // File-system records the scan passed over because their blocks could not
  // be read; sent as "unreadable_records" only when not 0.
  uint64_t unreadable_records = 0;
  // Bytes the deep scan could not read even sector by sector and carved
  // round; sent as "unreadable_bytes" only when not 0.
  uint64_t unreadable_bytes = 0;
};
struct ScanErrorEvent {
  std::string text;
};
// Files listed already that the deep scan's signature search found as they
// are (the same first byte, the same length): sent in place of a carved
// entry of their own, as "FoundBySignature" with their source, record
// number and size.  A file listed only after the search (by what the file
// system found in the bytes the search read) that a carve sent before is
// also names that carve's first byte, "carved": the carved entry is this
// file and no entry of its own any more.
struct SignatureMatch {
  ListedFileRef file;
  std::optional<uint64_t> carved;
};
struct ScanFoundBySignature {
  std::vector<SignatureMatch> files;
};
using ScanEvent = std::variant<ScanStarted, ScanProgress, std::vector<ScanEntry>, ScanFinished, ScanErrorEvent,
                               ScanFoundBySignature>;

// The payload text: {"type": variant name, "data": ...}.
std::string scan_event_json(const ScanEvent& ev);

inline constexpr std::string_view kScanEventName = "scan-event";

void emit_scan_event(EventSink& sink, const ScanEvent& ev);
void emit_scan_error(EventSink& sink, std::string text);

// mb_per_sec for a phase: its bytes read / MiB / seconds since it started;
// 0 (not known yet) in its first kRateSettleSeconds, where a few fast reads
// over a near-zero interval would give a rate no device delivers.
inline constexpr double kRateSettleSeconds = 0.5;
double scan_mb_per_sec(uint64_t bytes, std::chrono::steady_clock::time_point phase_start);

// The pending batch of a pass: sends an EntryBatch at 500 entries or when
// 150 ms have passed since the last one (tested only when an entry is added);
// finish() sends the remainder.  Once keep_listed() was called, the files
// pushed with a data_start are kept in listed() (for a deep scan).
class ScanBatch {
 public:
  static constexpr size_t kMaxEntries = 500;
  static constexpr std::chrono::milliseconds kMaxDelay{150};

  explicit ScanBatch(EventSink& sink);
  void push(ScanEntry e);
  void finish();
  size_t pending() const { return entries_.size(); }
  void keep_listed() { keep_listed_ = true; }
  // The files sent so far (and pending) with a known run on the volume.
  ListedExtents take_listed() { return std::exchange(listed_, {}); }

 private:
  void send();
  EventSink& sink_;
  std::vector<ScanEntry> entries_;
  std::chrono::steady_clock::time_point last_sent_;
  ListedExtents listed_;
  bool keep_listed_ = false;
};

// The same batching for FoundBySignature.
class FoundBySignatureBatch {
 public:
  explicit FoundBySignatureBatch(EventSink& sink);
  void push(const SignatureMatch& match);
  void finish();
  uint64_t files() const { return files_; }

 private:
  void send();
  EventSink& sink_;
  std::vector<SignatureMatch> pending_;
  std::chrono::steady_clock::time_point last_sent_;
  uint64_t files_ = 0;
};

}  // namespace kd
