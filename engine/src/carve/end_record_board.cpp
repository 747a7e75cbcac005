/*
 * Lets the workers carving neighbouring runs share the end markers they find, with one mutex over
 * all the run state. A worker claims a run through take_next or take, reports its progress through
 * publish and hole, and ends with finished, which wakes whoever waits in collect. collect copies
 * the published markers, notes the stretches no worker covers, and reads those only after the lock
 * is released, so its reads don't hold up the publishers.
 */
#include "carve/end_record_board.h"

#include <algorithm>
#include <chrono>

namespace kd {

void find_end_records(std::span<const uint8_t> bytes, uint64_t base, uint64_t from, uint64_t to, EndRecords& out) {
  find_zip_end_records(bytes, base, from, to, out.zip);
  find_pdf_markers(bytes, base, from, to, out.pdf);
}

namespace {

template <class Extent>
std::vector<Extent> extents_of(const std::vector<uint64_t>& run_begins, uint64_t total) {
  std::vector<Extent> out(run_begins.size());
  for (size_t r = 0; r < run_begins.size(); ++r) {
    out[r].begin = run_begins[r];
    out[r].end = r + 1 < run_begins.size() ? run_begins[r + 1] : total;
  }
  return out;
}

}  // namespace

EndRecordBoard::EndRecordBoard(std::vector<uint64_t> run_begins, uint64_t total, uint64_t reach)
    : extents_(extents_of<Extent>(run_begins, total)), reach_(reach) {
  MutexLock lock(mu_);
  runs_.resize(run_begins.size());
  // A run finished without publishing thus counts as indexed up to its begin, and collect reads
  // its zone itself.
  for (size_t r = 0; r < run_begins.size(); ++r) runs_[r].indexed_to = run_begins[r];
}

uint64_t EndRecordBoard::zone_end(size_t r) const {
  const Extent& run = extents_[r];
  // Comparing lengths first keeps begin + reach_ from overflowing for a large reach.
  return run.end - run.begin <= reach_ ? run.end : run.begin + reach_;
}

std::optional<size_t> EndRecordBoard::take_next() {
  MutexLock lock(mu_);
  size_t best = 0, best_len = 0;
  for (size_t r = 0; r < runs_.size();) {
    if (runs_[r].started) {
      ++r;
      continue;
    }
    size_t e = r;
    while (e < runs_.size() && !runs_[e].started) ++e;
    if (e - r > best_len) best = r, best_len = e - r;
    r = e;
  }
  if (best_len == 0) return std::nullopt;
  // With 8 free runs the calls give 0, then 1 + 7/2 = 4, then 2: of the equal stretches 1-3 and
  // 5-7 the first wins.
  const size_t r = best == 0 ? 0 : best + best_len / 2;
  runs_[r].started = true;
  return r;
}

bool EndRecordBoard::take(size_t r) {
  MutexLock lock(mu_);
  if (r >= runs_.size() || runs_[r].started) return false;
  runs_[r].started = true;
  return true;
}

void EndRecordBoard::publish(size_t r, const EndRecords& records, uint64_t indexed_to) {
  {
    MutexLock lock(mu_);
    Run& run = runs_[r];
    if (run.finished) return;
    // A batch over the cap is dropped whole and indexed_to stays put, so collect reads from there
    // on.
    if (run.records.size() + records.size() > kMaxRecords) {
      run.finished = true;  // the rest is read by whoever asks
    } else {
      run.records.zip.insert(run.records.zip.end(), records.zip.begin(), records.zip.end());
      run.records.pdf.insert(run.records.pdf.end(), records.pdf.begin(), records.pdf.end());
      run.indexed_to = std::max(run.indexed_to, indexed_to);
    }
  }
  changed_.notify_all();
}

void EndRecordBoard::hole(size_t r, uint64_t from, uint64_t to) {
  MutexLock lock(mu_);
  // Must come before the publish that moves indexed_to past the hole; otherwise collect takes the
  // unread bytes for bytes without markers.
  if (from < to && !runs_[r].finished) runs_[r].holes.emplace_back(from, to);
}

void EndRecordBoard::finished(size_t r) {
  {
    MutexLock lock(mu_);
    runs_[r].finished = true;
  }
  changed_.notify_all();
}

bool EndRecordBoard::collect(uint64_t from, uint64_t to, const CancelFlag& stop, const ReadSelf& read_self,
                             EndRecords& out) {
  std::vector<std::pair<uint64_t, uint64_t>> own;  // read here
  for (size_t j = 0; j < extents_.size() && from < to; ++j) {
    const uint64_t a = std::max(from, extents_[j].begin);
    const uint64_t b = std::min(to, extents_[j].end);
    if (a >= b) continue;
    const uint64_t ze = zone_end(j);
    if (a < ze) {
      const uint64_t zb = std::min(b, ze);
      MutexLock lock(mu_);
      Run& run = runs_[j];
      if (!run.started) {
        own.emplace_back(a, zb);
      } else {
        while (!run.finished && run.indexed_to < zb) {
          if (is_cancelled(stop)) return false;
          // Setting stop does not signal changed_, so the wait is cut short to check it again.
          changed_.wait_for(mu_, std::chrono::milliseconds(20));
        }
        const uint64_t done = std::min(zb, run.indexed_to);
        for (const ZipEndRecord& r : run.records.zip) {
          if (r.at >= a && r.at < done) out.zip.push_back(r);
        }
        for (const PdfMarker& m : run.records.pdf) {
          if (m.at >= a && m.at < done) out.pdf.push_back(m);
        }
        for (const auto& [h0, h1] : run.holes) {
          const uint64_t lo = std::max(h0, a), hi = std::min(h1, done);
          if (lo < hi) own.emplace_back(lo, hi);
        }
        // done may lie before a: with a = 150, zb = 300 and indexed_to = 120 in a finished run,
        // [150, 300) is read here.
        if (done < zb) own.emplace_back(std::max(a, done), zb);
      }
    }
    if (std::max(a, ze) < b) own.emplace_back(std::max(a, ze), b);
  }
  for (const auto& [a, b] : own) {
    if (is_cancelled(stop) || !read_self(a, b, out)) return false;
  }
  // Stretches read here land behind published markers of later offset, and overlapping holes
  // repeat markers; unique drops only neighbours, hence the sort first.
  const auto sort_unique = [](auto& v) {
    std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
    v.erase(std::unique(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.at == y.at; }), v.end());
  };
  sort_unique(out.zip);
  sort_unique(out.pdf);
  return true;
}

}  // namespace kd
