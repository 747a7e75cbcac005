#include "carve/parallel_carve.h"

#include <algorithm>
#include <limits>

#include "device/device_reader.h"

namespace kd {
namespace {

std::atomic<unsigned> g_default_workers{0};

// The read rate up to which one carving worker keeps up with the reads.
constexpr uint64_t kOneWorkerRateLimit = 128ull << 20;

}  // namespace

void set_default_carve_workers(unsigned workers) { g_default_workers.store(workers); }
unsigned default_carve_workers() { return g_default_workers.load(); }

ParallelCarve::Plan ParallelCarve::plan_for(uint64_t total, const CarveWorkers& opts) {
  unsigned workers = opts.workers;
  uint64_t window = opts.window;
  // Under a read-rate limit that one worker keeps up with, more workers
  // only share the same bytes a second, and each window's Progress would
  // come when the whole window is done (minutes at a few MiB/s): one
  // worker carves windows of about a second's reads, so Progress keeps
  // coming as the reads go.
  if (const uint64_t limit = scan_speed_limit(); workers == 0 && window == 0 && limit <= kOneWorkerRateLimit) {
    workers = 1;
    window = std::clamp<uint64_t>((limit + kCarveChunk - 1) / kCarveChunk * kCarveChunk, kCarveChunk,
                                  16 * kCarveChunk);
  }
  if (workers == 0) workers = default_carve_workers();
  if (workers == 0) workers = std::max(std::thread::hardware_concurrency(), 1u);
  // Each worker holds its share of memory: more than a few would make the
  // pass's memory grow with the number of cores.
  workers = std::min(workers, MemoryGate::kMaxWorkers);
  if (window == 0) {
    window = (total / (uint64_t{workers} * 8) + kCarveChunk - 1) / kCarveChunk * kCarveChunk;
    window = std::clamp<uint64_t>(window, 16 * kCarveChunk / 4, 16 * kCarveChunk);
  }
  Plan p;
  p.window = window;
  p.windows = total == 0 ? 0 : (total - 1) / window + 1;
  p.threads = p.windows > 1 ? static_cast<unsigned>(std::min<uint64_t>(workers, p.windows)) : 0;
  // A worker takes runs of consecutive windows and carves on into the
  // next run while nobody has taken it: the bytes a carve near a window's
  // end read past it stay in the worker's read-ahead for the next window,
  // and are read again only where a worker meets another's run.  Sixteen
  // runs a worker: the pass ends when the last run taken is done, and a
  // run of photos carves at a few hundred MB/s on one core (with four runs
  // a worker, the last second of an 8 GiB pass went on one or two cores).
  p.run = std::max<uint64_t>(1, p.windows / (uint64_t{std::max(p.threads, 1u)} * 16));
  // A chunk and a small photo without waiting (6 MiB each); stores shrink
  // back to the share between large files, one worker at a time may hold
  // a medium store (a photo of several MiB) and one a large window (up to
  // a carver's 64 MiB look: a TIFF directory far on, a long photo; the
  // ZIPs and PDFs are decided without holding theirs).
  p.small_cap = static_cast<size_t>(opts.buffer_share ? opts.buffer_share : 6ull << 20);
  return p;
}

namespace {

std::unique_ptr<const DirectReads> direct_reads_of(const ByteReader& reader) {
  const auto* device = dynamic_cast<const CachedDeviceReader*>(&reader);
  return device ? std::make_unique<const DirectReads>(*device) : nullptr;
}

std::unique_ptr<EndRecordBoard> make_board(uint64_t total, uint64_t window, uint64_t windows, uint64_t run,
                                           unsigned threads, uint64_t reach) {
  if (threads == 0 || windows <= run) return nullptr;
  std::vector<uint64_t> begins;
  for (uint64_t k = 0; k < windows; k += run) begins.push_back(k * window);
  return std::make_unique<EndRecordBoard>(std::move(begins), total, reach);
}

}  // namespace

ParallelCarve::ParallelCarve(EventSink& sink, const ByteReader& reader, uint64_t total, const CancelFlag& cancel,
                             uint64_t found_before, std::chrono::steady_clock::time_point phase_start,
                             const std::function<bool(ScanEntry)>& push, const CarveLayout& layout,
                             const CarveWorkers& opts, const ReadObserver& observe)
    : total_(total),
      cancel_(cancel),
      found_before_(found_before),
      phase_start_(phase_start),
      layout_(layout),
      reader_(reader),
      direct_(direct_reads_of(reader)),
      observe_(&observe),
      plan_(plan_for(total, opts)),
      hold_windows_(opts.hold_windows),
      board_(make_board(total, plan_.window, plan_.windows, plan_.run, plan_.threads, kRecordReach)),
      stop_(make_cancel_flag()),
      read_round_(opts.stop_at_read_error ? nullptr : &unreadable_),
      results_(static_cast<size_t>(plan_.windows)),
      sink_(sink),
      push_(push),
      own_view_(reader, total, cancel, &observe, read_round_, direct_.get()),
      own_(own_view_, total, cancel, layout_) {
  merging_.assume();
  if (hold_windows_) own_.hold_windows();
  // The calling thread's own loop shares the gate with the workers, and
  // gives back its bytes and the large share before it waits for a
  // worker's window (holding the share while it waits would leave a worker
  // that needs it waiting for ever).
  if (plan_.threads > 0) own_.buffer().set_memory_gate(&gate_, plan_.small_cap);
}

ParallelCarve::~ParallelCarve() {
  merging_.assume();
  stop_workers();
}

void ParallelCarve::publish(uint64_t k, SpanResult&& r) {
  {
    MutexLock lock(mu_);
    results_[static_cast<size_t>(k)] = std::move(r);
  }
  ready_.notify_all();
}

void ParallelCarve::work() {
  const CarveReads view(reader_, total_, stop_, observe_, read_round_, direct_.get());
  SpanCarver loop(view, total_, stop_, layout_);
  if (hold_windows_) loop.hold_windows();
  loop.buffer().set_memory_gate(&gate_, plan_.small_cap);
  const SpanCarver::Done done = [this](uint64_t k, SpanResult&& r) { publish(k, std::move(r)); };
  std::optional<size_t> taken;  // the run after the one just carved, taken for this worker
  for (;;) {
    uint64_t first = 0;
    if (board_) {
      const std::optional<size_t> run = taken ? taken : board_->take_next();
      taken.reset();
      if (!run) return;
      first = *run * plan_.run;
      if (first > 0) loop.buffer().set_record_zone(board_.get(), *run);
    } else {
      first = next_window_.fetch_add(plan_.run);
    }
    const uint64_t last = std::min(plan_.windows, first + plan_.run);
    for (uint64_t k = first; k < last; ++k) {
      if (is_cancelled(stop_)) return;
      // At the run's last window: carve on into the next run when it is
      // free (what is read past the run's end serves it); else the next
      // run is another worker's, whose end records decide a ZIP or PDF
      // past here.
      SpanEnd how = SpanEnd::GoesOn;
      if (k + 1 == last) {
        how = SpanEnd::Alone;
        if (board_ && last < plan_.windows) {
          if (board_->take(static_cast<size_t>(last / plan_.run))) {
            taken = static_cast<size_t>(last / plan_.run);
            how = SpanEnd::GoesOn;
          } else {
            how = SpanEnd::Board;
          }
        }
      }
      loop.run_span(k, {window_begin(k), 0}, window_end(k), how, board_.get(), done);
    }
    loop.buffer().end_record_zone();
    if (first >= plan_.windows) return;
  }
}

void ParallelCarve::stop_workers() {
  stop_->store(true);
  for (std::thread& t : pool_) t.join();
  pool_.clear();
}

std::optional<SpanResult> ParallelCarve::take_result(uint64_t k) {
  if (plan_.threads == 0) return own_.run_alone({window_begin(k), 0}, window_end(k));
  own_.buffer().release();
  MutexLock lock(mu_);
  std::optional<SpanResult>& slot = results_[static_cast<size_t>(k)];
  while (!slot) {
    if (is_cancelled(cancel_)) return std::nullopt;
    ready_.wait_for(mu_, std::chrono::milliseconds(20));
  }
  std::optional<SpanResult> r = std::move(slot);
  slot.reset();
  return r;
}

void ParallelCarve::carve_here(uint64_t until) {
  SpanResult r = own_.run_alone(state_, until);
  for (CarveRecord& c : r.carves) merged_.push_back(std::move(c));
  state_ = r.end;
  if (r.error) {
    error_ = r.error;
  } else if (r.stopped) {
    cancelled_ = true;
  } else if (r.data_ended) {
    ended_ = true;
  }
}

void ParallelCarve::join_window(uint64_t k, const SpanResult& w) {
  const uint64_t b = window_end(k);
  const uint64_t h = own_.max_header_offset();
  while (state_.pos < b && !ended_ && !cancelled_ && !error_) {
    // The positions the worker decided: all of the window, or those before
    // it stopped; past the data's end there is nothing to decide.
    const uint64_t valid = w.data_ended ? std::numeric_limits<uint64_t>::max() : w.stopped ? w.end.pos : b;
    if (state_.pos >= valid) {
      carve_here(b);
      continue;
    }
    if (w.data_ended && state_.pos >= w.end.pos) {
      ended_ = true;
      break;
    }
    // The worker's state at the merged position.
    const auto it = std::lower_bound(w.carves.begin(), w.carves.end(), state_.pos,
                                     [](const CarveRecord& c, uint64_t pos) { return c.magic_at < pos; });
    const bool first = it == w.carves.begin();
    const bool inside = !first && std::prev(it)->resume > state_.pos;
    const uint64_t worker_end = first ? 0 : std::prev(it)->end;
    const bool same = first ? state_.pos == window_begin(k) && state_.last_end == 0
                            : state_.pos == std::prev(it)->resume && state_.last_end == worker_end;
    // Past the longest header offset after both last ends, no candidate is
    // refused for starting inside an earlier carve, so the states agree.
    bool agree = !inside && state_.pos >= h && state_.pos - h >= std::max(state_.last_end, worker_end);
    if (!agree && !inside && h > 0) {
      // Nearer than that, only a magic that lies after its file's start can
      // be decided differently by the two states.  The worker passed every
      // position of [pos, pos + h) when none of its carves begins there and
      // it did not stop before their end; with none of those magics there,
      // both loops decide every position alike from here.
      const uint64_t near_end = add_saturating(state_.pos, h);
      const bool passed = (it == w.carves.end() || it->magic_at >= near_end) &&
                          (w.data_ended || w.end.pos >= near_end);
      const auto m = std::lower_bound(w.offset_magics.begin(), w.offset_magics.end(), state_.pos);
      agree = passed && (m == w.offset_magics.end() || *m >= near_end);
    }
    if (same || agree) {
      for (auto c = it; c != w.carves.end(); ++c) merged_.push_back(*c);
      if (it != w.carves.end()) state_.last_end = w.carves.back().end;
      state_.pos = std::max(state_.pos, w.end.pos);
      if (w.data_ended) ended_ = true;
      continue;  // done, or carve on where the worker stopped
    }
    uint64_t until = std::max(state_.pos + 1, add_saturating(std::max(state_.last_end, worker_end), h));
    if (inside) until = std::max(until, std::prev(it)->resume);
    carve_here(std::min(until, b));
  }
}

void ParallelCarve::send_progress(uint64_t scanned) {
  const uint64_t done = std::min(total_, scanned);
  emit_scan_event(sink_, ScanProgress{done, found_before_ + count_, scan_mb_per_sec(done, phase_start_),
                                      unreadable_.total()});
}

void ParallelCarve::send_through(uint64_t frontier) {
  while (sent_pos_ < total_ && !cancelled_) {
    const uint64_t chunk_end = std::min(total_, (sent_pos_ / kCarveChunk + 1) * kCarveChunk);
    if (chunk_end > frontier) return;
    uint64_t reached = chunk_end;
    for (; sent_ < merged_.size() && merged_[sent_].magic_at < chunk_end; ++sent_) {
      reached = std::max(reached, merged_[sent_].resume);
      if (push_(std::move(merged_[sent_].entry))) ++count_;
    }
    sent_pos_ = reached;
    send_progress(reached);
    if (is_cancelled(cancel_)) cancelled_ = true;
  }
}

void ParallelCarve::send_rest() {
  for (; sent_ < merged_.size(); ++sent_) {
    if (push_(std::move(merged_[sent_].entry))) ++count_;
  }
}

CarvePassResult ParallelCarve::run() {
  merging_.assume();
  for (unsigned t = 0; t < plan_.threads; ++t) pool_.emplace_back([this] { work(); });
  for (uint64_t k = 0; k < plan_.windows && !ended_ && !cancelled_ && !error_; ++k) {
    if (is_cancelled(cancel_)) {
      cancelled_ = true;
      break;
    }
    if (state_.pos >= window_end(k)) continue;
    const std::optional<SpanResult> w = take_result(k);
    if (!w) {
      cancelled_ = true;
      break;
    }
    join_window(k, *w);
    if (is_cancelled(cancel_)) cancelled_ = true;
    if (!error_ && !cancelled_) send_through(ended_ ? total_ : window_end(k));
  }
  stop_workers();
  if (!error_ && !cancelled_) send_through(total_);
  // A failed pass keeps what it carved before the failure, with the Progress
  // of the chunks scanned whole before it; a cancelled one stops sending at
  // once.
  if (error_) {
    send_through(state_.pos);
    send_rest();
  }
  CarvePassResult r;
  r.carved = count_;
  r.cancelled = cancelled_ && !error_;
  r.error = error_;
  r.unreadable_bytes = unreadable_.total();
  return r;
}

}  // namespace kd
