// What the carving workers know of the end markers (ZIP end records, PDF
// markers) of each share (run) of the volume: the worker of a run publishes
// the markers of its first bytes as it reads them; the worker of the run
// before asks for them, to decide a ZIP or PDF whose window passes its share
// without reading the next share's bytes a second time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "carve/pdf_end_index.h"
#include "carve/zip_end_index.h"
#include "common/cancel_flag.h"
#include "common/mutex.h"

namespace kd {

// The markers of a stretch of the volume, each kind in order of offset.
struct EndRecords {
  std::vector<ZipEndRecord> zip;
  std::vector<PdfMarker> pdf;
  void clear() {
    zip.clear();
    pdf.clear();
  }
  size_t size() const { return zip.size() + pdf.size(); }
};

// Finds the markers that start in [from, to) of bytes (the volume's bytes
// from base on); a marker is whole when the bytes run kEndRecordReach past
// its start.
inline constexpr uint64_t kEndRecordReach = 64;
void find_end_records(std::span<const uint8_t> bytes, uint64_t base, uint64_t from, uint64_t to, EndRecords& out);

class EndRecordBoard {
 public:
  // runs: the first offset of each run, in order; reach: how many bytes from
  // a run's start its worker publishes.
  EndRecordBoard(std::vector<uint64_t> run_begins, uint64_t total, uint64_t reach);

  // Where run r's worker publishes: [begin, end).
  uint64_t zone_begin(size_t r) const { return extents_[r].begin; }
  uint64_t zone_end(size_t r) const;

  // Hands out a run not yet taken, or none.  Runs are taken where they
  // leave the fewest run ends between two workers: the first run, else the
  // middle of the longest stretch of runs not taken (a worker that reaches
  // the stretch's start takes the runs after it as long as they are free).
  std::optional<size_t> take_next() KD_EXCLUDES(mu_);
  // Takes run r if it is not yet taken.
  bool take(size_t r) KD_EXCLUDES(mu_);
  size_t runs() const { return extents_.size(); }
  // Markers of run r's zone with offsets below indexed_to were all published.
  void publish(size_t r, const EndRecords& records, uint64_t indexed_to) KD_EXCLUDES(mu_);
  // Bytes [from, to) of run r's zone will not be read by its worker.
  void hole(size_t r, uint64_t from, uint64_t to) KD_EXCLUDES(mu_);
  // Run r's worker publishes nothing more.
  void finished(size_t r) KD_EXCLUDES(mu_);

  // The markers with offsets in [from, to), in order: from the workers of
  // the runs there, and through read_self for what no worker reads (a run
  // not started, holes, past a zone).  Waits for a run's worker while it
  // reads on; false when stop was set first or read_self failed.
  using ReadSelf = std::function<bool(uint64_t from, uint64_t to, EndRecords& out)>;
  bool collect(uint64_t from, uint64_t to, const CancelFlag& stop, const ReadSelf& read_self, EndRecords& out)
      KD_EXCLUDES(mu_);

 private:
  struct Extent {
    uint64_t begin = 0;
    uint64_t end = 0;  // the next run's begin
  };
  struct Run {
    bool started = false;  // taken by a worker
    bool finished = false;
    uint64_t indexed_to = 0;
    EndRecords records;
    std::vector<std::pair<uint64_t, uint64_t>> holes;
  };
  // Markers kept per run at most; past them a run's worker stops publishing.
  static constexpr size_t kMaxRecords = 1u << 16;
  const std::vector<Extent> extents_;
  const uint64_t reach_;
  Mutex mu_;
  CondVar changed_;
  std::vector<Run> runs_ KD_GUARDED_BY(mu_);
};

}  // namespace kd
