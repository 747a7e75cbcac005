#include "forensics/image_copy.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "forensics/case_paths.h"
#include "forensics/channel.h"
#include "forensics/slot_memory.h"
#include "forensics/source_rescue.h"

namespace kd::forensics {
namespace {

// The copy's threads hand each other slots of a few chunks, not single
// chunks: every hand-over can wake a thread, and fewer of them keep the
// stages busy.  Slots in flight are enough that a stage held up for a
// moment (a busy machine, a write-back wait) does not stall the other two.
constexpr size_t kChunksPerSlot = 4;
constexpr size_t kSlotBytes = kChunksPerSlot * kAcquireChunkBytes;
constexpr size_t kCopySlots = 16;
// Where reads fail, the reader holds up to this many slots (the rescue's
// window) before it goes back to what failed, so that the image is still
// written, and hashed, in the source's order.
constexpr size_t kWindowSlots = 12;

// The first failure of any stage stops them all.
class FirstError {
 public:
  void set(EngineError e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failed_) {
      failed_ = true;
      error_ = std::move(e);
    }
  }
  bool failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }
  EngineError error() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }

 private:
  std::mutex mu_;
  bool failed_ = false;
  EngineError error_;
};

// "forensic-progress" from the writer (bytes written) and from the reader
// while it retries (nothing is written then), paced, in order; a change of
// the reader's pass is sent at once, however short the pass.
class ProgressEvents {
 public:
  ProgressEvents(const AcquisitionEnv& env, const std::function<uint64_t()>& steady, uint64_t total,
                 const SourceRescue& rescue)
      : env_(env), steady_(steady), total_(total), rescue_(rescue), last_(steady()) {}

  void written(uint64_t done) {
    done_.store(done, std::memory_order_relaxed);
    send(done == total_);
  }
  void retrying() { send(false); }

 private:
  void send(bool last) {
    if (!env_.events) return;
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t now = steady_();
    const RescuePass pass = rescue_.pass();
    if (!last && pass == sent_pass_ && now - last_ < env_.progress_interval_ms) return;
    last_ = now;
    sent_pass_ = pass;
    env_.events->emit(kProgressEvent, progress_json(done_.load(std::memory_order_relaxed), total_,
                                                    rescue_pass_name(pass), rescue_.retry_bytes()));
  }

  const AcquisitionEnv& env_;
  const std::function<uint64_t()>& steady_;
  const uint64_t total_;
  const SourceRescue& rescue_;
  std::mutex mu_;
  uint64_t last_;
  RescuePass sent_pass_ = RescuePass::Copy;
  std::atomic<uint64_t> done_{0};
};

struct Chunk {
  size_t slot = 0;
  uint64_t pos = 0;
  size_t len = 0;
  std::vector<UnreadableRange> ranges;
};

// Reads, hashes and writes the source in slots of a few chunks, each stage
// on its own thread so that the slowest of the three sets the pace.  Chunks
// keep their order through every stage.  The follower hears of every write,
// and reads the image back behind the copy.
}  // namespace

Result<CopyResult> copy_source(const AcquisitionEnv& env, SourceReads& reads, uint64_t total,
                                              ImageWriter& out, ImageFollower& follower,
                                              const std::filesystem::path& image_path,
                                              const std::function<uint64_t()>& steady_ms) {
  auto memory = SlotMemory::make(kCopySlots, kSlotBytes);
  if (!memory) return unexpected(EngineError::plain(memory.error()).prefixed("cannot set up the copy's buffers: "));
  auto io_error = [](const std::string& what, const std::filesystem::path& p, const IoError& e) {
    return EngineError(what + " " + path_text(p) + ": " + e.text(), e.code());
  };
  const SlotMemory& buffers = *memory;
  Channel<size_t> free_slots;
  Channel<Chunk> to_hash;
  Channel<Chunk> to_write;
  for (size_t i = 0; i < kCopySlots; ++i) free_slots.push(i);
  FirstError error;
  auto stop_all = [&](EngineError e) {
    error.set(std::move(e));
    free_slots.abort();
    to_hash.abort();
    to_write.abort();
  };
  SourceRescue rescue(reads);
  ProgressEvents progress(env, steady_ms, total, rescue);
  auto cancelled = [&] { return env.cancelled && env.cancelled(); };

  const StageClock copy_clock;
  double read_s = 0, write_s = 0;
  std::thread reader([&] {
    ::pthread_setname_np(::pthread_self(), "kd-image-read");
    std::deque<Chunk> held;  // the rescue's window, in source order
    auto window = [&](uint64_t p) -> SourceRescue::Memory {
      for (const Chunk& c : held) {
        if (p >= c.pos && p < c.pos + c.len) {
          const size_t off = static_cast<size_t>(p - c.pos);
          return {std::span<uint8_t>(buffers.slot(c.slot) + off, c.len - off), kSlotBytes - off};
        }
      }
      return {};
    };
    // Hands the window on, every byte of it read or zeroed, its ranges with its last chunk.
    auto release = [&] {
      if (held.empty()) return true;
      held.back().ranges = rescue.take_ranges();
      for (Chunk& c : held) {
        if (!to_hash.push(std::move(c))) return false;
      }
      held.clear();
      return true;
    };
    bool stopped = false;
    for (uint64_t pos = 0; pos < total;) {
      if (cancelled()) {
        stopped = true;
        break;
      }
      auto slot = free_slots.pop();
      if (!slot) return to_hash.close();
      const size_t len = static_cast<size_t>(std::min<uint64_t>(kSlotBytes, total - pos));
      Chunk c{*slot, pos, 0, {}};
      StageClock clock;
      // Chunk by chunk: a cancel stops before the next chunk.
      for (size_t at = 0; at < len; at += kAcquireChunkBytes) {
        if (at > 0 && cancelled()) {
          stopped = true;
          break;
        }
        const size_t n = std::min(kAcquireChunkBytes, len - at);
        auto r = rescue.copy(pos + at, {std::span<uint8_t>(buffers.slot(c.slot) + at, n), kSlotBytes - at});
        if (!r) return stop_all(r.error());
        c.len += n;
      }
      read_s += clock.lap();
      pos += c.len;
      if (c.len > 0) held.push_back(std::move(c));
      if (stopped) break;
      if (rescue.pending() && held.size() < kWindowSlots && pos < total) continue;
      if (rescue.pending()) {
        auto back = rescue.retry(window, cancelled, [&] { progress.retrying(); });
        read_s += clock.lap();
        if (!back && back.error().code() == ErrorCode::Cancelled) {
          stopped = true;
          break;
        }
        if (!back) return stop_all(back.error());
      }
      if (!release()) return to_hash.close();
    }
    // Stopped: what was read is written all the same (the image stays incomplete).
    if (stopped) {
      (void)rescue.take_ranges();
      error.set(acquisition_cancelled());
      (void)release();
    }
    to_hash.close();
  });

  std::thread writer([&] {
    ::pthread_setname_np(::pthread_self(), "kd-image-write");
    while (auto c = to_write.pop()) {
      // One write per chunk, each followed by its progress.
      for (size_t at = 0; at < c->len; at += kAcquireChunkBytes) {
        const size_t n = std::min(kAcquireChunkBytes, c->len - at);
        StageClock clock;
        auto w = out.write(std::span<const uint8_t>(buffers.slot(c->slot) + at, n));
        write_s += clock.lap();
        if (!w) return stop_all(io_error("cannot write the image", image_path, w.error()));
        const uint64_t done = c->pos + at + n;
        follower.written(done);
        progress.written(done);
      }
      free_slots.push(c->slot);
    }
  });

  Sha256 sha;
  CopyResult result;
  double hash_s = 0, hash_wait_s = 0;
  StageClock hash_clock;
  while (auto c = to_hash.pop()) {
    hash_wait_s += hash_clock.lap();
    sha.update(std::span<const uint8_t>(buffers.slot(c->slot), c->len));
    hash_s += hash_clock.lap();
    result.written += c->len;
    // One range for one stretch, wherever the chunks divide it.
    for (auto& r : c->ranges) {
      if (!result.ranges.empty()) {
        UnreadableRange& last = result.ranges.back();
        if (last.offset + last.length == r.offset && last.error == r.error) {
          last.length += r.length;
          continue;
        }
      }
      result.ranges.push_back(std::move(r));
    }
    c->ranges.clear();
    if (!to_write.push(std::move(*c))) break;
  }
  to_write.close();
  reader.join();
  writer.join();
  if (env.times) {
    StageClock end = copy_clock;
    *env.times = {read_s, hash_s, hash_wait_s, write_s, end.lap(), 0, 0};
    env.times->failed_reads = rescue.failed_reads();
  }
  if (error.failed()) return unexpected(error.error());
  if (result.written != total) return unexpected(EngineError("the copy ended early"));
  result.sha256 = to_hex(sha.finish());
  result.not_retried = rescue.not_retried_bytes();
  if (env.times) env.times->not_retried_bytes = result.not_retried;
  return result;
}

}  // namespace kd::forensics
