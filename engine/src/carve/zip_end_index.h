// The end records of ZIP archives ("PK\5\6") found in a volume's bytes as
// they are read, and the ZIP carver's end decided from those records alone:
// a ZIP candidate near the end of a carving worker's share of the volume is
// decided from the records the next share's worker finds, instead of reading
// up to 64 MiB of that share a second time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "carve/windowed_reader.h"
#include "common/cancel_flag.h"

namespace kd {

// One "PK\5\6" signature and what the ZIP end finder reads around it.
struct ZipEndRecord {
  uint64_t at = 0;      // offset of the signature
  bool whole = false;   // its 22 bytes were there
  uint16_t entries = 0;
  uint32_t cd_size = 0;
  uint32_t cd_offset = 0;
  uint16_t comment = 0;
  // The zip64 locator 20 bytes before: 1 there, 0 not there, -1 not seen.
  int8_t locator = -1;
  uint64_t locator_record = 0;  // the zip64 record's offset from the archive start
  // "PK\1\2" at at - cd_size (where a central directory of cd_size bytes
  // ending at the signature begins): 1, 0, -1 not seen.
  int8_t dir_sig = -1;
};

inline constexpr uint64_t kZipEndRecordBytes = 22;

// Appends, in order, the records of the signatures that start in [from, to);
// bytes holds the volume's bytes from offset base on.
void find_zip_end_records(std::span<const uint8_t> bytes, uint64_t base, uint64_t from, uint64_t to,
                          std::vector<ZipEndRecord>& out);

// The ZIP end finder's answer over the window [start, start + window) when
// every byte of it can be read, from the records of its signatures.
enum class ZipEndVerdict : uint8_t { Found, Reject, Undecided, Unreadable };
struct ZipEndDecision {
  ZipEndVerdict verdict = ZipEndVerdict::Undecided;
  uint64_t length = 0;  // Found
};

// Walks the records in order of their offsets.  Feed every record with an
// offset in [next(), covered) and then covered; the answer is Undecided
// until the records decide or cover the window.  src answers the few bytes
// the records do not hold (a zip64 record, a central directory's signature).
class ZipEndProbe {
 public:
  ZipEndProbe(uint64_t start, uint64_t window) : start_(start), window_(window) {}
  uint64_t start() const { return start_; }
  uint64_t window_end() const { return start_ + window_; }
  // Where the records still needed begin.
  uint64_t next() const { return std::max(next_, start_ + 4); }
  const ZipEndDecision& decision() const { return d_; }
  bool decided() const { return d_.verdict != ZipEndVerdict::Undecided; }

  void feed(const ZipEndRecord& r, ExactSource& src);
  // Every signature before covered has been fed.
  void covered(uint64_t covered);

 private:
  uint64_t start_;
  uint64_t window_;
  uint64_t next_ = 0;  // 0: start + 4
  ZipEndDecision d_;
};

// What the carving workers know of the records of each share (run) of the
// volume: the worker of a run publishes the records of its first bytes as it
// reads them; the worker of the run before asks for them.
class ZipEndBoard {
 public:
  // runs: the first offset of each run, in order; reach: how many bytes from
  // a run's start its worker publishes.
  ZipEndBoard(std::vector<uint64_t> run_begins, uint64_t total, uint64_t reach);

  // Where run r's worker publishes: [begin, end).
  uint64_t zone_begin(size_t r) const { return runs_[r].begin; }
  uint64_t zone_end(size_t r) const;

  // Hands out a run not yet taken, or none.  Runs are taken where they
  // leave the fewest run ends between two workers: the first run, else the
  // middle of the longest stretch of runs not taken (a worker that reaches
  // the stretch's start takes the runs after it as long as they are free).
  std::optional<size_t> take_next();
  // Takes run r if it is not yet taken.
  bool take(size_t r);
  size_t runs() const { return runs_.size(); }
  // Records of run r's zone with offsets below indexed_to were all published.
  void publish(size_t r, std::span<const ZipEndRecord> records, uint64_t indexed_to);
  // Bytes [from, to) of run r's zone will not be read by its worker.
  void hole(size_t r, uint64_t from, uint64_t to);
  // Run r's worker publishes nothing more.
  void finished(size_t r);

  // The records with offsets in [from, to), in order: from the workers of the
  // runs there, and through read_self for what no worker reads (a run not
  // started, holes, past a zone).  Waits for a run's worker while it reads
  // on; false when stop was set first or read_self failed.
  using ReadSelf = std::function<bool(uint64_t from, uint64_t to, std::vector<ZipEndRecord>& out)>;
  bool collect(uint64_t from, uint64_t to, const CancelFlag& stop, const ReadSelf& read_self,
               std::vector<ZipEndRecord>& out);

 private:
  struct Run {
    uint64_t begin = 0;
    uint64_t end = 0;  // the next run's begin
    bool started = false;  // taken by a worker
    bool finished = false;
    uint64_t indexed_to = 0;
    std::vector<ZipEndRecord> records;
    std::vector<std::pair<uint64_t, uint64_t>> holes;
  };
  // Records kept per run at most; past them a run's worker stops publishing.
  static constexpr size_t kMaxRecords = 1u << 16;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Run> runs_;
  uint64_t reach_;
};

}  // namespace kd
