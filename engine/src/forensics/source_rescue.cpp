/*
 * Reads a window of a failing source in two stages. copy() takes chunks in large reads and puts
 * what fails or is skipped on pending_; retry() drains pending_, first reading the untried ranges
 * in large reads, then going through the failed ones sector by sector. Sectors that fail there
 * land in bad_, which take_ranges() sorts, joins and empties. The skip state carries over from one
 * copy() call to the next, so chunks are expected in ascending order.
 */
#include "forensics/source_rescue.h"

#include <algorithm>
#include <cstring>

namespace kd::forensics {
const char* rescue_pass_name(RescuePass p) {
  switch (p) {
    case RescuePass::Copy: return "copy";
    case RescuePass::Retry: return "retry";
    case RescuePass::Trim: return "trim";
    case RescuePass::Scrape: return "scrape";
  }
  return "copy";
}

SourceRescue::SourceRescue(SourceReads& reads, RescueTuning tuning) : reads_(reads), t_(tuning) {}

// pos must lie below the source's length, or the unsigned subtraction wraps. With 512-byte sectors
// and a length of 1,300, the sector at 1,024 is 276 bytes long.
uint64_t SourceRescue::sector_len(uint64_t pos) const {
  return std::min<uint64_t>(reads_.sector(), reads_.length() - pos);
}

// The buffer part given is zeroed first, so it holds zeros until a later read fills it. Ranges
// arrive in ascending order, so looking at the last one is enough to join neighbours; a joined
// range keeps the first one's error. Tried and untried ranges stay apart because pass 2 reads only
// the untried.
void SourceRescue::add_pending(uint64_t start, uint64_t end, bool tried, std::string error,
                               std::span<uint8_t> zero) {
  if (!zero.empty()) std::memset(zero.data(), 0, zero.size());
  if (start >= end) return;
  if (!pending_.empty() && pending_.back().end == start && pending_.back().tried == tried) {
    pending_.back().end = end;
    return;
  }
  pending_.push_back({start, end, tried, std::move(error)});
}

Result<bool> SourceRescue::read_span(uint64_t pos, uint64_t end, Memory mem) {
  const size_t want = static_cast<size_t>(end - pos);
  auto n = reads_.read(pos, mem.bytes.first(want), mem.room);
  // Asked before the result is used: a source that has gone ends the pass with an error instead of
  // turning everything after it into failed ranges.
  if (reads_.vanished()) return unexpected(reads_.gone());
  if (n && *n >= want) return true;
  ++failed_reads_;
  // The bytes before a short read's end are the device's; the sector it
  // ends in is read again.
  const uint64_t good = n ? pos + *n / reads_.sector() * reads_.sector() : pos;
  // With 512-byte sectors, a read of 4,096 bytes at 0 that gives 1,300 keeps the first 1,024;
  // [1,024, 4,096) is zeroed and left pending.
  add_pending(good, end, true, n ? std::string(kEndOfDevice) : read_failure_text(n.error()),
              mem.bytes.subspan(static_cast<size_t>(good - pos), static_cast<size_t>(end - good)));
  return false;
}

Result<void> SourceRescue::copy(uint64_t pos, Memory mem) {
  pass_.store(RescuePass::Copy, std::memory_order_relaxed);
  const uint64_t end = pos + mem.bytes.size();
  for (uint64_t at = pos; at < end;) {
    const size_t off = static_cast<size_t>(at - pos);
    // A skip can run past the end of this chunk; the next call then takes up the rest of it here.
    if (at < skip_to_) {
      const uint64_t stop = std::min(skip_to_, end);
      add_pending(at, stop, false, {}, mem.bytes.subspan(off, static_cast<size_t>(stop - at)));
      at = stop;
      continue;
    }
    const uint64_t unit = at < careful_until_ ? t_.cluster : t_.big_read;
    // Reads end on multiples of unit, so one that starts off that grid is shorter: from 320 KiB
    // with a 256 KiB unit it stops at 512 KiB.
    const uint64_t stop = std::min(end, (at / unit + 1) * unit);
    KD_TRY_ASSIGN(const bool whole,
                  read_span(at, stop, Memory{mem.bytes.subspan(off), mem.room - off}));
    if (whole) {
      skip_ = 0;
    } else {
      // Past a failing read at once, further while reads keep failing.
      skip_ = skip_ ? std::min(skip_ * 2, t_.max_skip) : t_.first_skip;
      // With the default tuning, a failed read ending at 256 KiB makes the copy resume at 320 KiB;
      // if the 64 KiB read there fails too, the skip doubles to 128 KiB and the copy resumes at
      // 512 KiB.
      skip_to_ = stop + skip_;
      careful_until_ = stop + t_.careful_span;
    }
    at = stop;
  }
  update_retry_bytes();
  return {};
}

void SourceRescue::update_retry_bytes() {
  uint64_t n = 0;
  for (const auto& r : pending_) n += r.end - r.start;
  retry_bytes_.store(n, std::memory_order_relaxed);
}

// The range may span several chunks while memory(at) reaches only to the end of one, so zeroing
// goes piece by piece. memory must give at least one byte, or the loop would not advance.
void SourceRescue::mark_bad(uint64_t pos, uint64_t len, std::string error, const WindowMemory& memory) {
  bad_.push_back({pos, len, std::move(error)});
  for (uint64_t at = pos; at < pos + len;) {
    Memory m = memory(at);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(m.bytes.size(), pos + len - at));
    std::memset(m.bytes.data(), 0, n);
    at += n;
  }
}

bool SourceRescue::sector_reads(uint64_t pos, const WindowMemory& memory, std::string* error) {
  const uint64_t len = sector_len(pos);
  auto n = reads_.read_sector(pos, memory(pos).bytes.first(static_cast<size_t>(len)));
  const uint64_t left = retry_bytes_.load(std::memory_order_relaxed);
  // The count falls whether or not the read succeeded, since the sector has now had its own read;
  // the clamp keeps it from wrapping below zero.
  retry_bytes_.store(left > len ? left - len : 0, std::memory_order_relaxed);
  if (n && *n == len) return true;
  ++failed_reads_;
  *error = n ? std::string(kEndOfDevice) : read_failure_text(n.error());
  mark_bad(pos, len, *error, memory);
  return false;
}

Result<void> SourceRescue::between_reads(const Cancelled& cancelled, const Tick& tick) {
  // The device comes first, so a source that has gone is reported as such even when the user has
  // also cancelled.
  if (reads_.vanished()) return unexpected(reads_.gone());
  if (tick) tick();
  if (cancelled && cancelled()) return unexpected(acquisition_cancelled());
  return {};
}

Result<void> SourceRescue::retry(const WindowMemory& memory, const Cancelled& cancelled,
                                                const Tick& tick) {
  auto step = [&] { return between_reads(cancelled, tick); };
  // Pass 2: the skipped ranges, in large reads.
  pass_.store(RescuePass::Retry, std::memory_order_relaxed);
  update_retry_bytes();
  // The loop below appends to pending_, so the old list is moved out first. Failed ranges go back
  // in their old order, which lets a skipped range that fails now join its failed neighbours into
  // one run to trim.
  std::vector<Region> todo = std::move(pending_);
  pending_.clear();
  for (const Region& r : todo) {
    if (r.tried) {
      add_pending(r.start, r.end, true, r.error, {});
      continue;
    }
    for (uint64_t at = r.start; at < r.end;) {
      KD_TRY(step());
      Memory m = memory(at);
      const uint64_t stop = std::min<uint64_t>({r.end, at + t_.retry_read, at + m.bytes.size()});
      KD_TRY(read_span(at, stop, m));
      at = stop;
    }
  }
  // Passes 3 and 4: each run of failed reads from its edges inward.
  todo = std::move(pending_);
  pending_.clear();
  pass_.store(RescuePass::Trim, std::memory_order_relaxed);
  uint64_t left = 0;
  for (const auto& r : todo) left += r.end - r.start;
  retry_bytes_.store(left, std::memory_order_relaxed);
  for (const Region& r : todo) KD_TRY(trim_and_scrape(r, memory, cancelled, tick));
  // Sectors the scrape lists without reading do not lower the count, so it is cleared here.
  retry_bytes_.store(0, std::memory_order_relaxed);
  return {};
}

Result<void> SourceRescue::trim_and_scrape(const Region& r, const WindowMemory& memory,
                                                          const Cancelled& cancelled, const Tick& tick) {
  const uint64_t S = reads_.sector();
  auto step = [&] { return between_reads(cancelled, tick); };
  pass_.store(RescuePass::Trim, std::memory_order_relaxed);
  // Leading edge forward, up to the first sector that fails.
  std::string error;
  uint64_t lead = r.start;
  for (; lead < r.end; lead += S) {
    KD_TRY(step());
    if (!sector_reads(lead, memory, &error)) break;
  }
  if (lead >= r.end) return {};
  const std::string lead_error = error;
  // Trailing edge backward, up to the first sector that fails.
  uint64_t trail = (r.end - 1) / S * S;
  // trail is the start of the last sector, whole or partial: with 512-byte sectors and r.end at
  // 10,000 it is 9,728. The loop stops above lead, which has already been read on its own.
  bool trail_failed = false;
  for (; trail > lead; trail -= S) {
    KD_TRY(step());
    if (!sector_reads(trail, memory, &error)) {
      trail_failed = true;
      break;
    }
  }
  // Everything after lead has read, so lead is the one bad sector and nothing is left to scrape.
  if (!trail_failed) return {};

  // Between the two: sector by sector, skipping ahead inside a run of failures.
  pass_.store(RescuePass::Scrape, std::memory_order_relaxed);
  struct Skipped {
    uint64_t start, end;
    std::string error;
    bool good_after = false;
  };
  std::vector<Skipped> skipped;
  std::string last_error = lead_error;
  uint32_t run = 0;
  uint64_t skip = 0;  // sectors
  const uint64_t max_skip = std::max<uint64_t>(1, t_.max_skip / S);
  for (uint64_t p = lead + S; p < trail;) {
    KD_TRY(step());
    if (sector_reads(p, memory, &error)) {
      run = 0;
      skip = 0;
      if (!skipped.empty() && skipped.back().end == p) skipped.back().good_after = true;
      p += S;
      continue;
    }
    last_error = error;
    p += S;
    // A skip does not reset run, so a single failure after it skips again, twice as far. With a
    // scrape_run of 8, sectors 0 to 7 fail, 8 to 15 are skipped, and a failure at 16 skips 17 to
    // 32.
    if (++run >= t_.scrape_run && p < trail) {
      skip = skip ? std::min(skip * 2, max_skip) : t_.scrape_run;
      const uint64_t end = std::min(trail, p + skip * S);
      skipped.push_back({p, end, last_error});
      p = end;
    }
  }
  // A skipped stretch followed by a sector that read may end in readable
  // sectors: it is read back from its far edge to the first that fails.
  for (const Skipped& s : skipped) {
    uint64_t unread_end = s.end;
    if (s.good_after) {
      while (unread_end > s.start) {
        KD_TRY(step());
        const uint64_t q = unread_end - S;
        const bool ok = sector_reads(q, memory, &error);
        // The end moves down even when q failed, because sector_reads() has already listed q. If 8
        // to 15 were skipped and 13 fails on the way back, 8 to 12 remain to be listed below.
        unread_end = q;
        if (!ok) break;
      }
    }
    if (unread_end > s.start) {
      not_retried_ += unread_end - s.start;
      mark_bad(s.start, unread_end - s.start, s.error, memory);
    }
  }
  return {};
}

std::vector<UnreadableRange> SourceRescue::take_ranges() {
  // Trimming from both ends and reading back skipped stretches leave bad_ out of order, and the
  // loop below joins only adjacent elements.
  std::sort(bad_.begin(), bad_.end(), [](const Bad& a, const Bad& b) { return a.start < b.start; });
  std::vector<UnreadableRange> out;
  for (auto& b : bad_) {
    if (!out.empty() && out.back().offset + out.back().length == b.start && out.back().error == b.error) {
      out.back().length += b.length;
    } else {
      out.push_back({b.start, b.length, std::move(b.error)});
    }
  }
  bad_.clear();
  return out;
}

}  // namespace kd::forensics
