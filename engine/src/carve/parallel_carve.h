// The carving pass with a worker per core.  The range is cut into windows;
// each worker carves the positions of one window at a time as the loop over
// the whole range would from a clean state at the window's start (a carve
// that runs past the window is finished there).  The calling thread takes
// the windows in order and joins them to what the single loop gives: where
// the true state at a window's start differs from the clean one (a carve
// ran into the window, or ended just before it), it carves the positions
// itself until its state and the worker's agree, then takes the worker's
// carves from there.  Entries and Progress events are sent from the merged
// list, chunk by chunk, exactly as one loop over the range sends them.
// Workers take runs of windows and carve on into the next run while it is
// free, so that what a carve near a run's end reads past it serves the next
// run; where a run ends at another worker's run, a ZIP or PDF whose window
// passes the end is decided from the end markers that the other worker
// publishes as it reads (the EndRecordBoard) instead of reading its bytes a
// second time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "carve/carve_loop.h"
#include "carve/carve_reads.h"
#include "carve/carve_record.h"
#include "carve/end_record_board.h"
#include "carve/scan_buffer.h"
#include "carve/span_carver.h"
#include "common/mutex.h"

namespace kd {

class ParallelCarve {
 public:
  ParallelCarve(EventSink& sink, const ByteReader& reader, uint64_t total, const CancelFlag& cancel,
                uint64_t found_before, std::chrono::steady_clock::time_point phase_start,
                const std::function<bool(ScanEntry)>& push, const CarveLayout& layout, const CarveWorkers& opts,
                const ReadObserver& observe);
  ~ParallelCarve();
  ParallelCarve(const ParallelCarve&) = delete;
  ParallelCarve& operator=(const ParallelCarve&) = delete;

  // On the thread that made the pass.
  CarvePassResult run();

 private:
  // How the range is shared out, fixed when the pass is made.
  struct Plan {
    uint64_t window = 0;   // bytes of a window
    uint64_t windows = 0;
    uint64_t run = 1;      // consecutive windows a worker takes at a time
    unsigned threads = 0;  // workers (0: the calling thread carves alone)
    size_t small_cap = 0;  // each buffer's share of memory without the gate
  };
  static Plan plan_for(uint64_t total, const CarveWorkers& opts);

  uint64_t window_begin(uint64_t k) const { return k * plan_.window; }
  uint64_t window_end(uint64_t k) const { return std::min(total_, (k + 1) * plan_.window); }

  // A worker's loop: takes runs of windows and publishes their results.
  void work();
  void publish(uint64_t k, SpanResult&& r) KD_EXCLUDES(mu_);
  void stop_workers() KD_REQUIRES(merging_);
  // The result for window k, taken over from its worker (or carved here
  // when there are none); none when the pass was cancelled first.
  std::optional<SpanResult> take_result(uint64_t k) KD_REQUIRES(merging_) KD_EXCLUDES(mu_);
  // Brings the merged state through window k.
  void join_window(uint64_t k, const SpanResult& w) KD_REQUIRES(merging_);
  // Carves from the merged state up to until on the calling thread.
  void carve_here(uint64_t until) KD_REQUIRES(merging_);
  // Sends the entries and Progress events of the chunks that end by frontier.
  void send_through(uint64_t frontier) KD_REQUIRES(merging_);
  void send_rest() KD_REQUIRES(merging_);
  void send_progress(uint64_t scanned) KD_REQUIRES(merging_);

  // Immutable after construction, read by every thread.
  const uint64_t total_;
  const CancelFlag& cancel_;
  const uint64_t found_before_;
  const std::chrono::steady_clock::time_point phase_start_;
  const CarveLayout layout_;
  // Every worker reads the volume's reader itself, at once: no lock of the
  // pass stands between them and the device.
  const ByteReader& reader_;
  // Over a device, the same source read straight from it for the long reads
  // ahead (see CarveReads); none over any other reader.
  const std::unique_ptr<const DirectReads> direct_;
  const ReadObserver* const observe_;
  const Plan plan_;
  const bool hold_windows_;
  // The end records of each run's first bytes, for a ZIP near the end of
  // the run before (a ZIP's window is at most 64 MiB); none with one run.
  const std::unique_ptr<EndRecordBoard> board_;  // locked inside
  static constexpr uint64_t kRecordReach = (64ull << 20) + 64;

  // Shared by the threads, safe in themselves.
  MemoryGate gate_;
  const CancelFlag stop_;  // set when the pass ends or is cancelled: the workers stop
  std::atomic<uint64_t> next_window_{0};
  UnreadableBytes unreadable_;  // read round by every thread
  UnreadableBytes* const read_round_;  // &unreadable_, or none when a read error ends the pass

  // The workers' results, waiting for the merge.
  Mutex mu_;
  CondVar ready_;
  std::vector<std::optional<SpanResult>> results_ KD_GUARDED_BY(mu_);

  // The calling thread's: the merge, its own loop and the workers it started.
  ThreadRole merging_;
  EventSink& sink_ KD_GUARDED_BY(merging_);
  const std::function<bool(ScanEntry)>& push_ KD_GUARDED_BY(merging_);
  CarveReads own_view_ KD_GUARDED_BY(merging_);  // stopped by the cancel itself
  SpanCarver own_ KD_GUARDED_BY(merging_);
  std::vector<std::thread> pool_ KD_GUARDED_BY(merging_);
  LoopState state_ KD_GUARDED_BY(merging_);
  std::vector<CarveRecord> merged_ KD_GUARDED_BY(merging_);
  bool ended_ KD_GUARDED_BY(merging_) = false;
  bool cancelled_ KD_GUARDED_BY(merging_) = false;
  std::optional<IoError> error_ KD_GUARDED_BY(merging_);
  // What was sent: merged_[0, sent_) and Progress up to sent_pos_.
  size_t sent_ KD_GUARDED_BY(merging_) = 0;
  uint64_t sent_pos_ KD_GUARDED_BY(merging_) = 0;
  uint64_t count_ KD_GUARDED_BY(merging_) = 0;
};

// The number of workers a pass takes when its CarveWorkers leave it open.
unsigned default_carve_workers();

}  // namespace kd
