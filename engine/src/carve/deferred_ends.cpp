/*
 * Works out where ZIP and PDF candidates end without holding up the carving loop. A candidate that
 * the bytes at hand cannot decide is left pending, and the loop goes on as if it were refused. As
 * the buffer moves on, feed() gives the new markers to each pending probe, and settle() acts on
 * the decided ones: a found end cuts the span's result back to what it was at the candidate, adds
 * the carve and sends the loop to its end. What is still open when a span ends is resolved from
 * the source or rolled back.
 */
#include "carve/deferred_ends.h"

#include <algorithm>
#include <limits>

namespace kd {

void DeferredEnds::Pending::feed(const EndRecords& recs, ExactSource& src) {
  const auto walk = [&src](auto& probe, const auto& v) {
    // The records must be sorted by offset. Starting at the probe's next position skips those it
    // has already been given, so one batch can serve candidates that have got to different places.
    auto it = std::lower_bound(v.begin(), v.end(), probe.next(), [](const auto& r, uint64_t at) { return r.at < at; });
    for (; it != v.end() && !probe.decided(); ++it) probe.feed(*it, src);
  };
  if (auto* z = std::get_if<ZipEndProbe>(&probe)) {
    walk(*z, recs.zip);
  } else {
    walk(std::get<PdfEndProbe>(probe), recs.pdf);
  }
}

// The span points into bytes_, which the next view() overwrites, so only the latest one may be
// used. Comparing length with what is left after offset avoids an overflowing sum.
std::optional<std::span<const uint8_t>> DeferredEnds::RangeSource::view(uint64_t offset, uint64_t length) {
  if (offset > ends_.total_ || length > ends_.total_ - offset || !ends_.read_range(offset, offset + length, bytes_)) {
    return std::nullopt;
  }
  return std::span<const uint8_t>(bytes_);
}

SpanResult& DeferredEnds::begin_span(uint64_t id, uint64_t until) {
  spans_.push_back(OpenSpan{});
  OpenSpan& span = spans_.back();
  span.id = id;
  span.until = until;
  feed_failed_ = false;
  read_error_.reset();
  jump_.reset();
  defer_ok_ = may_defer_;
  return span.result;
}

// Nothing may be deferred once the span stops scanning. With GoesOn the pending candidates stay
// open, as the loop's later reads will feed them.
void DeferredEnds::end_span(bool stopped, SpanEnd how, EndRecordBoard* board) {
  defer_ok_ = false;
  spans_.back().scanning = false;
  if (stopped) {
    undecided_at_first_pending();
  } else if (how != SpanEnd::GoesOn && has_pending()) {
    // The data ended inside the span, or a span before it waits for markers
    // past the bytes held.
    resolve_beyond(how == SpanEnd::Board ? board : nullptr);
    if (feed_failed_) undecided_at_first_pending();
  }
}

void DeferredEnds::deliver(const Done& done) {
  // Results leave in the order the spans began: a finished span waits behind an earlier one that
  // still has a pending candidate.
  while (!spans_.empty() && !spans_.front().scanning && spans_.front().pending.empty()) {
    OpenSpan s = std::move(spans_.front());
    spans_.pop_front();
    done(s.id, std::move(s.result));
  }
}

// Fills out completely or returns false. False with read_error_ set is a failed read; when it was
// clear before and stays clear, the source ended before b. Callers rely on that difference.
bool DeferredEnds::read_range(uint64_t a, uint64_t b, std::vector<uint8_t>& out) {
  out.resize(static_cast<size_t>(b - a));
  size_t got = 0;
  while (got < out.size()) {
    auto n = reader_.read_at(a + got, std::span<uint8_t>(out).subspan(got));
    if (!n) {
      read_error_ = n.error();
      return false;
    }
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}

bool DeferredEnds::read_end_records(uint64_t a, uint64_t b, EndRecords& out) {
  // Working in pieces bounds the memory and lets a cancel be noticed between them: a range of 2.5
  // MiB takes three.
  constexpr uint64_t kPiece = 1u << 20;
  std::vector<uint8_t> bytes;
  for (uint64_t x = a; x < b;) {
    if (is_cancelled(cancel_)) return false;
    const uint64_t y = std::min(b, x + kPiece);
    // The locator before a record and the bytes after a marker come along.
    const uint64_t from = x - std::min<uint64_t>(x, 20);
    const uint64_t to = std::min(total_, y + kEndRecordReach);
    if (!read_range(from, to, bytes)) return false;
    find_end_records(bytes, from, x, y, out);
    x = y;
  }
  return true;
}

// The limit counts the pending candidates of all open spans together. At the limit, zip_end() and
// pdf_end() have to find the end on the spot.
bool DeferredEnds::may_defer(const CarveFormat& f) const {
  if (!defer_ok_ || f.inside != Inside::OtherFiles) return false;
  size_t n = 0;
  for (const OpenSpan& s : spans_) n += s.pending.size();
  return n < kMaxPending;
}

void DeferredEnds::defer(Pending p) {
  // Fed what the buffer holds now, as the open ones before it were.
  const uint64_t limit = std::min(p.window_end(), buf_.records_limit());
  if (p.next() < limit) {
    EndRecords recs;
    const bool held = p.pdf() ? buf_.pdf_markers(p.next(), limit, recs.pdf)
                              : buf_.zip_end_records(p.next(), limit, recs.zip);
    // If the buffer cannot give the markers, the probe's position stays where it is, so a later
    // feed asks for the same range again.
    if (held) {
      p.feed(recs, buf_);
      p.covered(limit);
    }
  }
  // Only staged, because the counts and last end to roll back to come from the loop.
  // note_candidate() must follow before another defer(), which would overwrite this one.
  staged_ = std::move(p);
}

// Records the point to roll back to. With 3 carves made before the candidate, an end found later
// cuts the list to 3 and adds its own carve as the fourth.
void DeferredEnds::note_candidate(const SpanResult& out, uint64_t last_end) {
  if (!staged_) return;
  Pending& pd = *staged_;
  pd.carves_before = static_cast<uint32_t>(out.carves.size());
  pd.magics_before = static_cast<uint32_t>(out.offset_magics.size());
  pd.last_end_before = last_end;
  spans_.back().pending.push_back(std::move(pd));
  staged_.reset();
}

// Takes longer and longer looks at the window until the probe decides, the candidate is deferred,
// or window_scan() gives the answer. An empty result therefore means either refused or deferred;
// in the second case staged_ is set.
std::optional<uint64_t> DeferredEnds::zip_end(const CarveFormat& f, uint64_t start, uint64_t window) {
  ZipEndProbe probe(start, window);
  std::vector<ZipEndRecord> records;
  uint64_t n = std::min(window, std::max(kFirstLook, buf_.held_end() - start));
  for (;;) {
    const std::span<const uint8_t> bytes = buf_.take(start, n);
    if (buf_.stopped()) return std::nullopt;
    if (bytes.size() < n) break;  // the data ends: its bytes decide
    const bool window_end = n >= window;
    // The window's last signatures: their records need the bytes after it.
    if (window_end) buf_.take(start, std::min(total_ - start, window + kEndRecordReach));
    if (buf_.stopped()) return std::nullopt;
    const uint64_t to = std::min(start + window, buf_.records_limit());
    records.clear();
    if (!buf_.zip_end_records(probe.next(), to, records)) break;
    for (const ZipEndRecord& r : records) {
      probe.feed(r, buf_);
      if (probe.decided()) break;
    }
    // Moves the probe on, so that the next, longer look asks only for records past this point.
    probe.covered(to);
    switch (probe.decision().verdict) {
      case ZipEndVerdict::Found: return probe.decision().length;
      case ZipEndVerdict::Reject: return std::nullopt;
      case ZipEndVerdict::Unreadable: return window_scan(buf_, f, start, window);
      case ZipEndVerdict::Undecided: break;
    }
    if (buf_.stopped()) return std::nullopt;
    if (may_defer(f)) {
      Pending p;
      p.probe = probe;
      p.format = &f;
      defer(std::move(p));
      return std::nullopt;
    }
    if (n >= window) break;
    n = buf_.next_look(start, n, window);
  }
  return window_scan(buf_, f, start, window);
}

// Takes one look only, unlike zip_end(). Feeding markers pays off only if the candidate can be
// deferred, so when it cannot, or when the first look already spans the window or meets the end of
// the data, window_scan() answers at once.
std::optional<uint64_t> DeferredEnds::pdf_end(const CarveFormat& f, uint64_t start, uint64_t window) {
  if (!may_defer(f)) return window_scan(buf_, f, start, window);
  const uint64_t n = std::min(window, std::max(kFirstLook, buf_.held_end() - start));
  const std::span<const uint8_t> bytes = buf_.take(start, n);
  if (buf_.stopped()) return std::nullopt;
  if (bytes.size() < n || n >= window) return window_scan(buf_, f, start, window);
  PdfEndProbe probe(start, window);
  std::vector<PdfMarker> markers;
  const uint64_t to = std::min(start + window, buf_.records_limit());
  if (!buf_.pdf_markers(probe.next(), to, markers)) return window_scan(buf_, f, start, window);
  for (const PdfMarker& m : markers) {
    probe.feed(m, buf_);
    if (probe.decided()) break;
  }
  probe.covered(to);
  switch (probe.decision().verdict) {
    case ZipEndVerdict::Found: return probe.decision().length;
    case ZipEndVerdict::Reject: return std::nullopt;
    case ZipEndVerdict::Unreadable: return window_scan(buf_, f, start, window);
    case ZipEndVerdict::Undecided: break;
  }
  if (buf_.stopped()) return std::nullopt;
  Pending p;
  p.probe = probe;
  p.format = &f;
  defer(std::move(p));
  return std::nullopt;
}

bool DeferredEnds::has_pending() const {
  for (const OpenSpan& s : spans_) {
    if (!s.pending.empty()) return true;
  }
  return false;
}

// Returns false only for a read error or a cancel; true may still leave the candidate undecided.
bool DeferredEnds::feed_from_source(Pending& p, uint64_t to) {
  to = std::min(to, p.window_end());
  EndRecords recs;
  // Each round takes its bytes from one place. With 5000 to 9000 held and the probe at 3000, the
  // first round reads 3000 to 5000 from the source and the next goes on from the buffer.
  while (!p.decided() && p.next() < to) {
    const uint64_t from = p.next();
    recs.clear();
    uint64_t upto = to;
    bool held = false;
    if (from >= buf_.held_begin()) {
      upto = std::min(to, buf_.records_limit());
      if (upto <= from) return true;  // the bytes are not read yet
      held = p.pdf() ? buf_.pdf_markers(from, upto, recs.pdf) : buf_.zip_end_records(from, upto, recs.zip);
    } else {
      // Bytes the scan passed over (the inside of a carve it jumped past).
      upto = std::min(to, std::max(from + 1, buf_.held_begin()));
    }
    if (!held) {
      const bool ok = read_end_records(from, upto, recs);
      if (!ok) {
        // The data ends first: the window's bytes decide.
        if (!read_error_ && !is_cancelled(cancel_)) {
          decide_from_bytes(p);
          return !read_error_ && !is_cancelled(cancel_);
        }
        return false;
      }
    }
    RangeSource src(*this);
    if (held) {
      p.feed(recs, buf_);
    } else {
      p.feed(recs, src);
    }
    p.covered(upto);
    if (read_error_ || is_cancelled(cancel_)) return false;
  }
  return true;
}

void DeferredEnds::feed() {
  const uint64_t limit = buf_.records_limit();
  // An unchanged limit means there are no new markers to feed, so the pending candidates are not
  // walked again.
  if (limit == fed_limit_ || !has_pending()) return;
  fed_limit_ = limit;
  for (OpenSpan& s : spans_) {
    for (Pending& p : s.pending) {
      if (!feed_from_source(p, limit)) {
        feed_failed_ = true;
        return;
      }
    }
  }
  // settle() erases from the pending lists, so it has to wait until the loops over them are done.
  settle();
}

void DeferredEnds::feed_held() {
  // Forgetting the last limit makes feed() go over the pending candidates even if the buffer has
  // not moved on.
  fed_limit_ = 0;
  feed();
}

void DeferredEnds::resolve_beyond(EndRecordBoard* board) {
  if (!has_pending()) return;
  // What the buffer holds first, then the rest gathered once for all.
  feed_held();
  if (feed_failed_ || !has_pending()) return;
  // One range covers every undecided candidate: if one needs 100 to 900 and another 400 to 1500,
  // then 100 to 1500 is gathered once.
  uint64_t from = std::numeric_limits<uint64_t>::max(), to = 0;
  for (const OpenSpan& s : spans_) {
    for (const Pending& p : s.pending) {
      if (p.decided()) continue;
      from = std::min(from, p.next());
      to = std::max(to, p.window_end());
    }
  }
  if (from < to) {
    if (board) {
      // The span ends the worker's share: nothing it holds is needed any
      // more, and another worker may be waiting for the memory it holds.
      buf_.end_record_zone();
      buf_.release();
    }
    EndRecords recs;
    const EndRecordBoard::ReadSelf read_self = [this](uint64_t a, uint64_t b, EndRecords& out) {
      return read_end_records(a, b, out);
    };
    const bool collected = board ? board->collect(from, to, cancel_, read_self, recs) : read_end_records(from, to, recs);
    if (!collected && (read_error_ || is_cancelled(cancel_))) {
      feed_failed_ = true;
      return;
    }
    RangeSource src(*this);
    for (OpenSpan& s : spans_) {
      for (Pending& p : s.pending) {
        if (p.decided()) continue;
        if (collected) {
          p.feed(recs, src);
          p.covered(p.window_end());
        }
        // The records could not decide (the data ends inside the window, or
        // their bytes could not be read): the window's bytes as they are.
        if (!p.decided() || p.decision().verdict == ZipEndVerdict::Unreadable) decide_from_bytes(p);
        if (read_error_ || is_cancelled(cancel_)) {
          feed_failed_ = true;
          return;
        }
      }
    }
  }
  settle();
}

// Reads the window from the source into memory and lets the format's find_end() judge it. After an
// error or a cancel the probe is left as it was, so callers must check for both before using its
// decision.
void DeferredEnds::decide_from_bytes(Pending& p) {
  std::vector<uint8_t> bytes;
  const uint64_t start = p.start();
  const uint64_t wend = p.window_end();
  for (uint64_t at = start; at < wend;) {
    const uint64_t to = std::min(wend, at + (4u << 20));
    std::vector<uint8_t> piece;
    const bool whole = read_range(at, to, piece);
    if (read_error_ || is_cancelled(cancel_)) return;
    if (!whole) {
      // The data ends here: keep what was read of this piece.
      std::vector<uint8_t> tail(static_cast<size_t>(to - at));
      size_t got = 0;
      // read_range() does not say how many bytes it got, so the piece is read again to count them.
      while (got < tail.size()) {
        auto n = reader_.read_at(at + got, std::span<uint8_t>(tail).subspan(got));
        if (!n || *n == 0) break;
        got += *n;
      }
      bytes.insert(bytes.end(), tail.begin(), tail.begin() + static_cast<ptrdiff_t>(got));
      break;
    }
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    at = to;
  }
  const std::optional<uint64_t> len = p.format->find_end(bytes);
  // A decided probe of the same kind carries the answer.
  ZipEndDecision d = len ? ZipEndDecision{ZipEndVerdict::Found, *len} : ZipEndDecision{ZipEndVerdict::Reject, 0};
  std::visit([&d](auto& x) { x.set_decision(d); }, p.probe);
}

void DeferredEnds::settle() {
  for (OpenSpan& s : spans_) {
    // The index moves only past an undecided candidate; erasing a refused one brings the next into
    // its place.
    for (size_t i = 0; i < s.pending.size();) {
      Pending& p = s.pending[i];
      if (p.decided() && p.decision().verdict == ZipEndVerdict::Unreadable) {
        decide_from_bytes(p);
        if (read_error_ || is_cancelled(cancel_)) {
          feed_failed_ = true;
          return;
        }
      }
      if (!p.decided()) {
        ++i;
        continue;
      }
      const ZipEndDecision d = p.decision();
      const uint64_t len = d.length;
      const uint64_t start = p.start();
      // An empty file, or an end past the source's last byte, counts as a refusal.
      if (d.verdict != ZipEndVerdict::Found || len == 0 || len > total_ - start) {
        s.pending.erase(s.pending.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      // Carved: what the loop did past its start was done as if it were
      // refused, and goes.  The open ones before it, if refused, leave it so.
      Carve k;
      k.kind = Carve::OnePiece;
      k.length = k.size = len;
      k.score = kCarvedCompleteScore;
      SpanResult& out = s.result;
      out.carves.resize(p.carves_before);
      out.offset_magics.resize(p.magics_before);
      out.carves.push_back(make_carve_record(*p.format, start, start, k));
      const CarveRecord& rec = out.carves.back();
      // Candidates before this one stay open, and if one of them finds its end later, its own
      // counts cut this carve out again. The record has to be made before this line, since p is
      // among the elements destroyed here.
      s.pending.resize(i);
      // A span still being scanned has a running loop, which picks the new position up through
      // take_jump(). For a finished span there is no loop to move, so its end state is changed
      // instead.
      if (s.scanning) {
        jump_ = LoopState{rec.resume, rec.end};
      } else {
        out.end = {rec.resume, rec.end};
        out.data_ended = false;
        // Every marker before the span's end was fed while it was carved, so
        // the carve reaches past it; were it not so, the merge carves on.
        if (rec.resume < s.until) out.stopped = true;
      }
      // Later spans are not touched: each began afresh at its own start.
      break;
    }
  }
}

// Takes each span with pending candidates back to the state the loop had at the first of them. A
// scan resumed from that end meets the candidate again with the same last end, and comes to the
// later ones in turn, so all of them can be dropped here.
void DeferredEnds::undecided_at_first_pending() {
  for (OpenSpan& s : spans_) {
    if (s.pending.empty()) continue;
    const Pending& pd = s.pending.front();
    SpanResult& out = s.result;
    out.carves.resize(pd.carves_before);
    out.offset_magics.resize(pd.magics_before);
    out.end = {pd.start(), pd.last_end_before};
    out.stopped = true;
    out.data_ended = false;
    s.pending.clear();
  }
}

// Clearing the jump as it is handed over keeps the loop from being sent to the same place twice.
std::optional<LoopState> DeferredEnds::take_jump() {
  std::optional<LoopState> j = jump_;
  jump_.reset();
  return j;
}

}  // namespace kd
