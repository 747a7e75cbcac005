#include "carve/zip_end_index.h"

#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "carve/format_bytes.h"

namespace kd {

using carve_bytes::le16;
using carve_bytes::le32;
using carve_bytes::le64;

void find_zip_end_records(std::span<const uint8_t> bytes, uint64_t base, uint64_t from, uint64_t to,
                          std::vector<ZipEndRecord>& out) {
  const size_t size = bytes.size();
  if (size < 4 || to <= from || from >= base + size) return;
  const uint8_t* d = bytes.data();
  size_t i = from > base ? static_cast<size_t>(from - base) : 0;
  const size_t end = static_cast<size_t>(std::min<uint64_t>(to - base, size - 3));
  const auto add = [&](size_t k) {
    ZipEndRecord r;
    r.at = base + k;
    r.whole = k + kZipEndRecordBytes <= size;
    if (r.whole) {
      const auto b = bytes;
      r.entries = static_cast<uint16_t>(le16(b, k + 10));
      r.cd_size = static_cast<uint32_t>(le32(b, k + 12));
      r.cd_offset = static_cast<uint32_t>(le32(b, k + 16));
      r.comment = static_cast<uint16_t>(le16(b, k + 20));
      if (r.cd_size <= k && k - r.cd_size + 4 <= size) {
        r.dir_sig = std::memcmp(d + k - r.cd_size, "PK\x01\x02", 4) == 0 ? 1 : 0;
      }
    }
    if (k >= 20) {
      r.locator = std::memcmp(d + k - 20, "PK\x06\x07", 4) == 0 ? 1 : 0;
      if (r.locator) r.locator_record = le64(bytes, k - 20 + 8);
    }
    out.push_back(r);
  };
  if (i >= end) return;
  // "PK" pairs sixteen positions at a time, then the two bytes after them.
  const __m128i vp = _mm_set1_epi8('P');
  const __m128i vk = _mm_set1_epi8('K');
  for (; i < end && i + 17 <= size; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vp), _mm_cmpeq_epi8(b, vk))));
    while (m) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(m));
      m &= m - 1;
      if (at >= end) break;
      if (d[at + 2] == 5 && d[at + 3] == 6) add(at);
    }
  }
  for (; i < end; ++i) {
    if (d[i] == 'P' && d[i + 1] == 'K' && d[i + 2] == 5 && d[i + 3] == 6) add(i);
  }
}

// The ZIP end finder's walk (first end record, in order, whose central
// directory lies right before it), one record at a time.
void ZipEndProbe::feed(const ZipEndRecord& r, ExactSource& src) {
  if (decided()) return;
  const uint64_t first = std::max(start_ + 4, next_);
  if (r.at < first) return;
  next_ = r.at + 1;
  const uint64_t n = window_;
  const uint64_t q = r.at - start_;
  if (q + 4 > n) return;  // not looked at; the window's end decides
  if (q + kZipEndRecordBytes > n) {
    d_ = {ZipEndVerdict::Reject, 0};
    return;
  }
  if (!r.whole) {
    d_ = {ZipEndVerdict::Unreadable, 0};
    return;
  }
  uint64_t cd_size = r.cd_size;
  uint64_t cd_offset = r.cd_offset;
  uint64_t dir_end = q;
  bool zip64 = false;
  if ((cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && q >= 20) {
    int locator = r.locator;
    uint64_t rec = r.locator_record;
    if (locator < 0) {
      const auto v = src.view(r.at - 20, 20);
      if (!v) {
        d_ = {ZipEndVerdict::Unreadable, 0};
        return;
      }
      locator = std::memcmp(v->data(), "PK\x06\x07", 4) == 0;
      rec = le64(*v, 8);
    }
    if (locator == 1 && q >= 56 && rec <= q - 56) {
      const auto v = src.view(start_ + rec, 56);
      if (!v) {
        d_ = {ZipEndVerdict::Unreadable, 0};
        return;
      }
      if (std::memcmp(v->data(), "PK\x06\x06", 4) == 0) {
        cd_size = le64(*v, 40);
        cd_offset = le64(*v, 48);
        dir_end = rec;
        zip64 = true;
      }
    }
  }
  if (cd_offset > dir_end || dir_end - cd_offset != cd_size) return;
  if (r.entries != 0 || cd_size != 0) {
    if (cd_size < 46) return;
    int sig = zip64 ? -1 : r.dir_sig;
    if (sig < 0) {
      const auto v = src.view(start_ + cd_offset, 4);
      if (!v) {
        d_ = {ZipEndVerdict::Unreadable, 0};
        return;
      }
      sig = std::memcmp(v->data(), "PK\x01\x02", 4) == 0;
    }
    if (sig != 1) return;
  }
  const uint64_t len = q + kZipEndRecordBytes + r.comment;
  d_ = len > n ? ZipEndDecision{ZipEndVerdict::Reject, 0} : ZipEndDecision{ZipEndVerdict::Found, len};
}

void ZipEndProbe::covered(uint64_t covered) {
  if (decided()) return;
  // A signature is looked at only with its four bytes inside the window.
  if (window_ < 4 || covered + 4 > start_ + window_) {
    d_ = {ZipEndVerdict::Reject, 0};
    return;
  }
  next_ = std::max(next_, covered);
}

ZipEndBoard::ZipEndBoard(std::vector<uint64_t> run_begins, uint64_t total, uint64_t reach) : reach_(reach) {
  runs_.resize(run_begins.size());
  for (size_t r = 0; r < run_begins.size(); ++r) {
    runs_[r].begin = run_begins[r];
    runs_[r].end = r + 1 < run_begins.size() ? run_begins[r + 1] : total;
    runs_[r].indexed_to = run_begins[r];
  }
}

uint64_t ZipEndBoard::zone_end(size_t r) const {
  const Run& run = runs_[r];
  return run.end - run.begin <= reach_ ? run.end : run.begin + reach_;
}

std::optional<size_t> ZipEndBoard::take_next() {
  std::lock_guard<std::mutex> lock(mu_);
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
  const size_t r = best == 0 ? 0 : best + best_len / 2;
  runs_[r].started = true;
  return r;
}

bool ZipEndBoard::take(size_t r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (r >= runs_.size() || runs_[r].started) return false;
  runs_[r].started = true;
  return true;
}

void ZipEndBoard::publish(size_t r, std::span<const ZipEndRecord> records, uint64_t indexed_to) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Run& run = runs_[r];
    if (run.finished) return;
    if (run.records.size() + records.size() > kMaxRecords) {
      run.finished = true;  // the rest is read by whoever asks
    } else {
      run.records.insert(run.records.end(), records.begin(), records.end());
      run.indexed_to = std::max(run.indexed_to, indexed_to);
    }
  }
  changed_.notify_all();
}

void ZipEndBoard::hole(size_t r, uint64_t from, uint64_t to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (from < to && !runs_[r].finished) runs_[r].holes.emplace_back(from, to);
}

void ZipEndBoard::finished(size_t r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    runs_[r].finished = true;
  }
  changed_.notify_all();
}

bool ZipEndBoard::collect(uint64_t from, uint64_t to, const CancelFlag& stop, const ReadSelf& read_self,
                          std::vector<ZipEndRecord>& out) {
  std::vector<std::pair<uint64_t, uint64_t>> own;  // read here
  for (size_t j = 0; j < runs_.size() && from < to; ++j) {
    const uint64_t a = std::max(from, runs_[j].begin);
    const uint64_t b = std::min(to, runs_[j].end);
    if (a >= b) continue;
    const uint64_t ze = zone_end(j);
    if (a < ze) {
      const uint64_t zb = std::min(b, ze);
      std::unique_lock<std::mutex> lock(mu_);
      Run& run = runs_[j];
      if (!run.started) {
        own.emplace_back(a, zb);
      } else {
        while (!run.finished && run.indexed_to < zb) {
          if (is_cancelled(stop)) return false;
          changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        const uint64_t done = std::min(zb, run.indexed_to);
        for (const ZipEndRecord& r : run.records) {
          if (r.at >= a && r.at < done) out.push_back(r);
        }
        for (const auto& [h0, h1] : run.holes) {
          const uint64_t lo = std::max(h0, a), hi = std::min(h1, done);
          if (lo < hi) own.emplace_back(lo, hi);
        }
        if (done < zb) own.emplace_back(std::max(a, done), zb);
      }
    }
    if (std::max(a, ze) < b) own.emplace_back(std::max(a, ze), b);
  }
  for (const auto& [a, b] : own) {
    if (is_cancelled(stop) || !read_self(a, b, out)) return false;
  }
  std::sort(out.begin(), out.end(), [](const ZipEndRecord& x, const ZipEndRecord& y) { return x.at < y.at; });
  out.erase(std::unique(out.begin(), out.end(), [](const ZipEndRecord& x, const ZipEndRecord& y) { return x.at == y.at; }),
            out.end());
  return true;
}

}  // namespace kd
