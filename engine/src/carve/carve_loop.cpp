#include "carve/carve_loop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "carve/formats.h"
#include "carve/jpeg.h"
#include "carve/jpeg_frag.h"
#include "carve/scan_buffer.h"
#include "carve/carve_reads.h"
#include "carve/signature_scan.h"
#include "carve/end_record_board.h"
#include "carve/pdf_end_index.h"
#include "carve/zip_end_index.h"
#include "device/device_reader.h"

namespace kd {

namespace {

constexpr uint64_t kCancelStride = 65'536;
constexpr uint64_t kFirstLook = 65'536;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

struct Carve {
  enum Kind : uint8_t { None, OnePiece, TwoPieces } kind = None;
  uint64_t length = 0;  // one piece: the file; two pieces: the first piece
  uint64_t size = 0;    // the entry's size
  uint8_t score = 0;
  uint64_t second_offset = 0;
};

// A carve the loop made: where its magic was seen, where the scan resumed
// after it, and the end no later candidate may start before.
struct CarveRecord {
  uint64_t magic_at = 0;
  uint64_t resume = 0;
  uint64_t end = 0;
  ScanEntry entry;
};

// The loop between two positions: the next position to examine and the end
// of the last carve.  What the loop does from a state depends only on the
// state and the bytes, so a scan may start anywhere given the right state.
struct LoopState {
  uint64_t pos = 0;
  uint64_t last_end = 0;
};

struct SpanResult {
  std::vector<CarveRecord> carves;
  // Where the loop met the magic of a carver whose file starts before its
  // magic (in order): only there may a candidate be refused for starting
  // inside the previous carve although the magic lies after that carve's end.
  std::vector<uint64_t> offset_magics;
  LoopState end;            // the positions before end.pos were examined
  bool data_ended = false;  // the source held no bytes at end.pos
  bool stopped = false;     // cancelled or failed before the span's end
  std::optional<IoError> error;
};

// How a span's end is met: what decides the ZIPs and PDFs whose windows pass
// it.
enum class SpanEnd : uint8_t {
  Alone,   // their markers are read here
  Board,   // the span ends a worker's share: the next runs' workers publish them
  GoesOn,  // the loop carves on from the span's end: its own reads decide them
};

class CarvingLoop {
 public:
  CarvingLoop(const ByteReader& reader, uint64_t total, const CancelFlag& cancel, const CarveLayout& layout)
      : reader_(reader),
        total_(total),
        cancel_(cancel),
        layout_(layout),
        buf_(reader, total, cancel),
        carvers_(build_carvers()),
        finder_(magics(carvers_)) {
    for (const auto& c : carvers_) {
      longest_magic_ = std::max<uint64_t>(longest_magic_, c->magic().size());
      max_header_offset_ = std::max(max_header_offset_, c->header_offset());
    }
  }

  static std::vector<std::span<const uint8_t>> magics(const std::vector<std::unique_ptr<Carver>>& cs) {
    std::vector<std::span<const uint8_t>> out;
    for (const auto& c : cs) out.push_back(c->magic());
    return out;
  }

  // Examines the positions from from.pos up to until (carves found there
  // may run past it), as the loop over the whole range does.  A ZIP or PDF
  // candidate whose end lies further than the bytes held is decided from
  // the end markers of the bytes the loop reads on (meanwhile the loop
  // carves on as if it were refused, and goes back to it when it is
  // carved), so its window is never held whole; how says what decides those
  // left when the span ends.  Each span's result goes to done, in order,
  // once nothing in it waits for bytes past it (with GoesOn, while a later
  // span is carved).
  using Done = std::function<void(uint64_t id, SpanResult&& result)>;
  void run_span(uint64_t id, LoopState from, uint64_t until, SpanEnd how, EndRecordBoard* board, const Done& done);
  SpanResult run_alone(LoopState from, uint64_t until);
  std::optional<CarvedExtent> extent_at(uint64_t start);
  // How far before its magic a file may start.
  uint64_t max_header_offset() const { return max_header_offset_; }
  ScanBuffer& buffer() { return buf_; }
  // Every window is decided from its bytes held whole (see CarveWorkers).
  void hold_windows() { may_defer_ = false; }

 private:
  // A ZIP or PDF candidate left for the markers after the bytes held.
  struct Pending {
    std::variant<ZipEndProbe, PdfEndProbe> probe{ZipEndProbe(0, 0)};
    const Carver* carver = nullptr;
    uint32_t carves_before = 0;
    uint32_t magics_before = 0;
    uint64_t last_end_before = 0;
    bool pdf() const { return probe.index() == 1; }
    uint64_t start() const { return std::visit([](const auto& x) { return x.start(); }, probe); }
    uint64_t next() const { return std::visit([](const auto& x) { return x.next(); }, probe); }
    uint64_t window_end() const { return std::visit([](const auto& x) { return x.window_end(); }, probe); }
    const ZipEndDecision& decision() const {
      return std::visit([](const auto& x) -> const ZipEndDecision& { return x.decision(); }, probe);
    }
    bool decided() const { return decision().verdict != ZipEndVerdict::Undecided; }
    void covered(uint64_t c) {
      std::visit([c](auto& x) { x.covered(c); }, probe);
    }
    void feed(const EndRecords& recs, ExactSource& src);
  };
  // A span whose result is not yet handed out.
  struct OpenSpan {
    uint64_t id = 0;
    uint64_t until = 0;
    bool scanning = true;  // the span being carved
    SpanResult result;
    std::vector<Pending> pending;  // in order of start
  };

  // Examines the carvers of mask at position p; true when one carved.
  bool candidate(uint64_t p, uint32_t mask, SpanResult& out);
  Carve evaluate(const Carver& c, uint64_t start);
  std::optional<uint64_t> window_end(const Carver& c, uint64_t start);
  // The end finder over the window's bytes, read as far as it needs.
  std::optional<uint64_t> window_scan(const Carver& c, uint64_t start, uint64_t window);
  // The ZIP's (PDF's) end from the end markers of its window, each found
  // once for all candidates.  While a span is carved, a window that the
  // bytes held do not decide is left pending (the candidate counts as not
  // carved until the markers after it decide).
  std::optional<uint64_t> zip_end(const Carver& c, uint64_t start, uint64_t window);
  std::optional<uint64_t> pdf_end(const Carver& c, uint64_t start, uint64_t window);
  // Leaves the candidate at start pending (probe fed up to the bytes held).
  void defer(Pending p);
  Carve evaluate_jpeg(const Carver& c, uint64_t start);
  CarveRecord make_record(const Carver& carver, uint64_t p, uint64_t start, const Carve& k);
  bool has_pending() const;
  // A candidate may be left pending: while a span is carved, and while not
  // too many wait already (tens of thousands of false ZIP starts wait at
  // once in the 4 GiB bench volume; bytes made of ZIP headers would leave
  // one at every position): past that, a candidate is decided from its
  // window's bytes held whole.
  bool may_defer() const;
  static constexpr size_t kMaxPending = 1u << 15;
  // Feeds every pending candidate the markers of the bytes held (and, for
  // bytes passed over, read from the device), then applies what they decide.
  void feed_pending();
  // Feeds one candidate up to to: from the buffer where it holds the bytes,
  // else from the device.  False at a read failure or a stop.
  bool feed_from_source(Pending& p, uint64_t to);
  // Decides every pending candidate from the markers past the bytes held:
  // from the board, else read here.
  void resolve_beyond(EndRecordBoard* board);
  // Applies the pending candidates' decisions, in order.
  void settle_pending();
  // The window's bytes decide (the markers could not: the data ends inside
  // the window, or the bytes around a marker could not be read).
  void decide_from_bytes(Pending& p);
  // Back to the state before the first pending candidate of each span: a
  // stop left them undecided.
  void undecided_at_first_pending();
  void deliver(const Done& done);
  // Reads [a, b) of the source whole; false at a read failure (kept in
  // read_error_) or where the data ends first.
  bool read_range(uint64_t a, uint64_t b, std::vector<uint8_t>& out);
  bool read_end_records(uint64_t a, uint64_t b, EndRecords& out);

  // A source over the reader for the few bytes a marker leaves out.
  class RangeSource final : public ExactSource {
   public:
    explicit RangeSource(CarvingLoop& loop) : loop_(loop) {}
    uint64_t total() const override { return loop_.total_; }
    std::optional<std::span<const uint8_t>> view(uint64_t offset, uint64_t length) override {
      if (offset > loop_.total_ || length > loop_.total_ - offset || !loop_.read_range(offset, offset + length, bytes_)) {
        return std::nullopt;
      }
      return std::span<const uint8_t>(bytes_);
    }

   private:
    CarvingLoop& loop_;
    std::vector<uint8_t> bytes_;
  };

  const ByteReader& reader_;
  uint64_t total_;
  const CancelFlag& cancel_;
  const CarveLayout& layout_;  // outlives the loop (the pass's or the caller's)
  ScanBuffer buf_;
  std::vector<std::unique_ptr<Carver>> carvers_;
  SignatureFinder finder_;
  uint64_t longest_magic_ = 0;
  uint64_t max_header_offset_ = 0;
  uint64_t last_end_ = 0;
  bool cancelled_ = false;

  bool may_defer_ = true;
  bool defer_ok_ = false;  // while a span is carved
  std::optional<Pending> staged_;  // left pending by the candidate being evaluated
  std::deque<OpenSpan> spans_;
  std::optional<uint64_t> jump_;  // a pending candidate was carved: the scan resumes here
  uint64_t fed_limit_ = 0;        // the buffer's records limit when the pending were last fed
  bool feed_failed_ = false;
  std::optional<IoError> read_error_;
};

void CarvingLoop::Pending::feed(const EndRecords& recs, ExactSource& src) {
  const auto walk = [&src](auto& probe, const auto& v) {
    auto it = std::lower_bound(v.begin(), v.end(), probe.next(), [](const auto& r, uint64_t at) { return r.at < at; });
    for (; it != v.end() && !probe.decided(); ++it) probe.feed(*it, src);
  };
  if (auto* z = std::get_if<ZipEndProbe>(&probe)) {
    walk(*z, recs.zip);
  } else {
    walk(std::get<PdfEndProbe>(probe), recs.pdf);
  }
}

bool CarvingLoop::read_range(uint64_t a, uint64_t b, std::vector<uint8_t>& out) {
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

bool CarvingLoop::read_end_records(uint64_t a, uint64_t b, EndRecords& out) {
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

void CarvingLoop::defer(Pending p) {
  // Fed what the buffer holds now, as the pending before it were.
  const uint64_t limit = std::min(p.window_end(), buf_.records_limit());
  if (p.next() < limit) {
    EndRecords recs;
    const bool held = p.pdf() ? buf_.pdf_markers(p.next(), limit, recs.pdf)
                            : buf_.zip_end_records(p.next(), limit, recs.zip);
    if (held) {
      p.feed(recs, buf_);
      p.covered(limit);
    }
  }
  staged_ = std::move(p);
}

std::optional<uint64_t> CarvingLoop::zip_end(const Carver& c, uint64_t start, uint64_t window) {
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
    probe.covered(to);
    switch (probe.decision().verdict) {
      case ZipEndVerdict::Found: return probe.decision().length;
      case ZipEndVerdict::Reject: return std::nullopt;
      case ZipEndVerdict::Unreadable: return window_scan(c, start, window);
      case ZipEndVerdict::Undecided: break;
    }
    if (buf_.stopped()) return std::nullopt;
    if (may_defer()) {
      Pending p;
      p.probe = probe;
      p.carver = &c;
      defer(std::move(p));
      return std::nullopt;
    }
    if (n >= window) break;
    n = buf_.next_look(start, n, window);
  }
  return window_scan(c, start, window);
}

std::optional<uint64_t> CarvingLoop::pdf_end(const Carver& c, uint64_t start, uint64_t window) {
  if (!may_defer()) return window_scan(c, start, window);
  const uint64_t n = std::min(window, std::max(kFirstLook, buf_.held_end() - start));
  const std::span<const uint8_t> bytes = buf_.take(start, n);
  if (buf_.stopped()) return std::nullopt;
  if (bytes.size() < n || n >= window) return window_scan(c, start, window);
  PdfEndProbe probe(start, window);
  std::vector<PdfMarker> markers;
  const uint64_t to = std::min(start + window, buf_.records_limit());
  if (!buf_.pdf_markers(probe.next(), to, markers)) return window_scan(c, start, window);
  for (const PdfMarker& m : markers) {
    probe.feed(m, buf_);
    if (probe.decided()) break;
  }
  probe.covered(to);
  switch (probe.decision().verdict) {
    case ZipEndVerdict::Found: return probe.decision().length;
    case ZipEndVerdict::Reject: return std::nullopt;
    case ZipEndVerdict::Unreadable: return window_scan(c, start, window);
    case ZipEndVerdict::Undecided: break;
  }
  if (buf_.stopped()) return std::nullopt;
  Pending p;
  p.probe = probe;
  p.carver = &c;
  defer(std::move(p));
  return std::nullopt;
}

std::optional<uint64_t> CarvingLoop::window_end(const Carver& c, uint64_t start) {
  const uint64_t window = std::min(c.max_len(), total_ - start);
  if (c.name() == "zip") return zip_end(c, start, window);
  if (c.name() == "pdf") return pdf_end(c, start, window);
  return window_scan(c, start, window);
}

std::optional<uint64_t> CarvingLoop::window_scan(const Carver& c, uint64_t start, uint64_t window) {
  // Look at what is needed: begin with a small part of the window and read
  // more only while the end finder cannot decide.
  uint64_t n = std::min(window, std::max<uint64_t>(kFirstLook, buf_.held_end() - start));
  for (;;) {
    const std::span<const uint8_t> bytes = buf_.take(start, n);
    if (buf_.stopped()) return std::nullopt;
    const bool complete = bytes.size() >= window || bytes.size() < n;
    const EndScan r = c.scan_end(bytes.subspan(0, std::min<size_t>(bytes.size(), window)), complete);
    if (r.verdict == EndVerdict::Found) return r.length;
    if (r.verdict == EndVerdict::Reject || complete) return std::nullopt;
    n = buf_.next_look(start, n, window);
  }
}

Carve CarvingLoop::evaluate_jpeg(const Carver& c, uint64_t start) {
  Carve out;
  // Neither the marker walk nor the header parse accepts bytes that do not
  // begin FF D8 FF, so nothing more is read for them.
  const auto head = buf_.take(start, 3);
  if (head.size() < 3 || head[2] != 0xFF) return out;
  const std::optional<uint64_t> len = window_end(c, start);
  if (buf_.stopped()) return out;
  const bool accepted = len && *len > 0 && *len <= total_ - start;
  bool decodes_whole = false;
  bool only_scan = false;
  if (accepted) {
    auto bytes = buf_.view(start, *len);
    JpegScanCheck check;
    if (bytes) check = inspect_jpeg_scan(*bytes);
    if (check.completeness != JpegCompleteness::Incomplete) {
      out.kind = Carve::OnePiece;
      out.length = out.size = *len;
      out.score = kCarvedScore;
      return out;
    }
    decodes_whole = check.first_scan_whole;
    only_scan = check.only_scan;
  }
  // A first scan that decodes whole is not broken, unless it is the only
  // scan and no end marker follows it: the bytes after a split (text, another
  // photo's data) can decode through to the last MCU.  The two-piece search
  // decodes an unbroken scan through and finds nothing.
  if (!decodes_whole || only_scan) {
    if (auto f = reassemble_bifragment_jpeg_in(buf_, start, layout_.fragment_step())) {
      out.kind = Carve::TwoPieces;
      out.length = f->first_len;
      out.size = f->first_len + f->second_len;
      out.score = kCarvedFragmentedScore;
      out.second_offset = f->second_offset;
      return out;
    }
  }
  if (decodes_whole && !buf_.stopped()) {
    out.kind = Carve::OnePiece;
    out.length = out.size = *len;
    out.score = kCarvedUnverifiedJpegScore;
  }
  return out;
}

Carve CarvingLoop::evaluate(const Carver& c, uint64_t start) {
  Carve out;
  // The file system's own structures hold no carved files.
  if (layout_.excludes(start)) return out;
  if (c.name() == "jpeg") return evaluate_jpeg(c, start);
  if (c.lies_inside_other_file(buf_, start)) return out;
  std::optional<uint64_t> len;
  if (c.name() == "png") {
    // Only the chunk headers: a false start's long chunk is passed over
    // without reading it.
    len = walk_png_chunks(buf_, start, std::min(c.max_len(), total_ - start));
  } else if (c.uses_window()) {
    len = window_end(c, start);
  } else {
    len = c.measure_in(buf_, start);
  }
  if (buf_.stopped()) return out;
  if (len && *len > 0 && *len <= total_ - start) {
    out.kind = Carve::OnePiece;
    out.length = out.size = *len;
    out.score = kCarvedScore;
  }
  return out;
}

bool CarvingLoop::candidate(uint64_t p, uint32_t mask, SpanResult& out) {
  while (mask) {
    const int c = __builtin_ctz(mask);
    mask &= mask - 1;
    if (is_cancelled(cancel_)) {
      cancelled_ = true;
      return false;
    }
    const Carver& carver = *carvers_[static_cast<size_t>(c)];
    const auto magic = carver.magic();
    if (p + magic.size() > buf_.held_end() ||
        std::memcmp(buf_.at(p), magic.data(), magic.size()) != 0) {
      continue;
    }
    const uint64_t h = carver.header_offset();
    if (h > 0 && (out.offset_magics.empty() || out.offset_magics.back() != p)) out.offset_magics.push_back(p);
    if (p < h) continue;
    const uint64_t start = p - h;
    if (start < last_end_ || start < buf_.held_begin()) continue;
    const Carve k = evaluate(carver, start);
    if (staged_) {
      Pending& pd = *staged_;
      pd.carves_before = static_cast<uint32_t>(out.carves.size());
      pd.magics_before = static_cast<uint32_t>(out.offset_magics.size());
      pd.last_end_before = last_end_;
      spans_.back().pending.push_back(std::move(pd));
      staged_.reset();
    }
    if (buf_.stopped()) return false;
    if (k.kind == Carve::None) continue;
    out.carves.push_back(make_record(carver, p, start, k));
    last_end_ = out.carves.back().end;
    return true;
  }
  return false;
}

CarveRecord CarvingLoop::make_record(const Carver& carver, uint64_t p, uint64_t start, const Carve& k) {
  CarveRecord rec;
  ScanEntry& e = rec.entry;
  e.record_number = start;
  e.name = carved_file_name(start, k.kind == Carve::TwoPieces ? "jpg" : carver.extension());
  e.path = "\\" + std::string(carver.name());
  e.size = k.size;
  e.is_dir = false;
  e.deleted = true;
  e.recoverability_score = k.score;
  e.source = k.kind == Carve::TwoPieces ? FileSource::CarvedFragmented : FileSource::Carved;
  rec.magic_at = p;
  rec.end = saturating_add(start, k.length);
  rec.resume = std::max(p + 1, rec.end);
  return rec;
}


bool CarvingLoop::has_pending() const {
  for (const OpenSpan& s : spans_) {
    if (!s.pending.empty()) return true;
  }
  return false;
}

bool CarvingLoop::may_defer() const {
  if (!defer_ok_) return false;
  size_t n = 0;
  for (const OpenSpan& s : spans_) n += s.pending.size();
  return n < kMaxPending;
}

bool CarvingLoop::feed_from_source(Pending& p, uint64_t to) {
  to = std::min(to, p.window_end());
  EndRecords recs;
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

void CarvingLoop::feed_pending() {
  const uint64_t limit = buf_.records_limit();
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
  settle_pending();
}

void CarvingLoop::resolve_beyond(EndRecordBoard* board) {
  if (!has_pending()) return;
  // What the buffer holds first, then the rest gathered once for all.
  fed_limit_ = 0;
  feed_pending();
  if (feed_failed_ || !has_pending()) return;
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
  settle_pending();
}

void CarvingLoop::decide_from_bytes(Pending& p) {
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
  const std::optional<uint64_t> len = p.carver->find_end(bytes);
  // A decided probe of the same kind carries the answer.
  ZipEndDecision d = len ? ZipEndDecision{ZipEndVerdict::Found, *len} : ZipEndDecision{ZipEndVerdict::Reject, 0};
  std::visit([&d](auto& x) { x.set_decision(d); }, p.probe);
}

void CarvingLoop::settle_pending() {
  for (OpenSpan& s : spans_) {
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
      if (d.verdict != ZipEndVerdict::Found || len == 0 || len > total_ - start) {
        s.pending.erase(s.pending.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      // Carved: what the loop did past its start was done as if it were
      // refused, and goes.  The pending before it, if refused, leave it so.
      Carve k;
      k.kind = Carve::OnePiece;
      k.length = k.size = len;
      k.score = kCarvedScore;
      SpanResult& out = s.result;
      out.carves.resize(p.carves_before);
      out.offset_magics.resize(p.magics_before);
      out.carves.push_back(make_record(*p.carver, start, start, k));
      const CarveRecord& rec = out.carves.back();
      s.pending.resize(i);
      if (s.scanning) {
        last_end_ = rec.end;
        jump_ = rec.resume;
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

void CarvingLoop::undecided_at_first_pending() {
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

void CarvingLoop::deliver(const Done& done) {
  while (!spans_.empty() && !spans_.front().scanning && spans_.front().pending.empty()) {
    OpenSpan s = std::move(spans_.front());
    spans_.pop_front();
    done(s.id, std::move(s.result));
  }
}

void CarvingLoop::run_span(uint64_t id, LoopState from, uint64_t until, SpanEnd how, EndRecordBoard* board,
                           const Done& done) {
  spans_.push_back(OpenSpan{});
  OpenSpan& span = spans_.back();
  span.id = id;
  until = std::min(until, total_);
  span.until = until;
  SpanResult& out = span.result;
  uint64_t pos = from.pos;
  last_end_ = from.last_end;
  cancelled_ = false;
  feed_failed_ = false;
  read_error_.reset();
  jump_.reset();
  defer_ok_ = may_defer_;
  bool stopped = false;
  const auto take_jump = [&] {
    if (!jump_) return false;
    pos = *jump_;
    jump_.reset();
    return true;
  };
  for (;;) {
    while (pos < until && !stopped) {
      if (is_cancelled(cancel_)) {
        cancelled_ = stopped = true;
        break;
      }
      // The whole chunk and the longest magic beyond it, so that signatures
      // that straddle the chunk's end are seen.  A span that ends inside the
      // chunk reads it whole too: a read error then stops every span at the
      // same place, whatever the windows.
      const uint64_t whole_chunk_end = (pos / kCarveChunk + 1) * kCarveChunk;
      const uint64_t chunk_end = std::min(until, whole_chunk_end);
      buf_.advance_to(pos);
      buf_.extend_to(saturating_add(whole_chunk_end, longest_magic_ - 1));
      if (buf_.stopped()) {
        stopped = true;
        break;
      }
      feed_pending();
      if (feed_failed_) {
        stopped = true;
        break;
      }
      if (take_jump()) continue;
      const uint64_t held = buf_.held_end();
      if (held <= pos) {  // nothing more to read
        out.data_ended = true;
        break;
      }
      const uint64_t scan_end = std::min(chunk_end, held);
      while (pos < scan_end) {
        if (pos % kCancelStride == 0 && is_cancelled(cancel_)) {
          cancelled_ = stopped = true;
          break;
        }
        const uint64_t block_end = std::min(scan_end, (pos / kCancelStride + 1) * kCancelStride);
        // Only positions with a second byte can hold a magic (two bytes or more).
        const uint64_t last = std::min(block_end, buf_.held_end() - 1);
        uint64_t p = pos;
        uint32_t mask = 0;
        if (p < last) p += finder_.next(buf_.at(p), static_cast<size_t>(last - p), mask);
        if (p >= last) {
          pos = block_end;
          continue;
        }
        buf_.advance_to(p);
        const bool carved = candidate(p, mask, out);
        if (buf_.stopped() || cancelled_) {
          // The candidate at p was not decided.
          pos = p;
          stopped = true;
          break;
        }
        feed_pending();
        if (feed_failed_) {
          pos = p + 1;
          stopped = true;
          break;
        }
        // The scan resumes right at the end of the carve.
        if (!take_jump()) pos = carved ? std::max(p + 1, last_end_) : p + 1;
        if (pos >= scan_end) break;
      }
      buf_.settle();
    }
    if (stopped || out.data_ended || !has_pending()) break;
    // Every ZIP and PDF end before the span's end is known once the markers
    // there are whole: the pending candidates carved there resume inside it.
    buf_.extend_to(saturating_add(until, kEndRecordReach));
    if (buf_.stopped()) {
      stopped = true;
      break;
    }
    fed_limit_ = 0;
    feed_pending();
    if (feed_failed_) {
      stopped = true;
      break;
    }
    if (take_jump() && pos < until) continue;
    if (how != SpanEnd::GoesOn) {
      resolve_beyond(how == SpanEnd::Board ? board : nullptr);
      if (feed_failed_) {
        stopped = true;
        break;
      }
      if (take_jump() && pos < until) continue;
    }
    break;
  }
  defer_ok_ = false;
  out.end = {pos, last_end_};
  out.stopped = stopped;
  if (buf_.error()) out.error = buf_.error();
  if (!out.error && read_error_) out.error = read_error_;
  span.scanning = false;
  if (stopped) {
    undecided_at_first_pending();
  } else if (how != SpanEnd::GoesOn && has_pending()) {
    // The data ended inside the span, or a span before it waits for markers
    // past the bytes held.
    resolve_beyond(how == SpanEnd::Board ? board : nullptr);
    if (feed_failed_) undecided_at_first_pending();
  }
  deliver(done);
}

SpanResult CarvingLoop::run_alone(LoopState from, uint64_t until) {
  SpanResult got;
  run_span(0, from, until, SpanEnd::Alone, nullptr, [&](uint64_t, SpanResult&& r) { got = std::move(r); });
  return got;
}

std::optional<CarvedExtent> CarvingLoop::extent_at(uint64_t start) {
  if (start >= total_) return std::nullopt;
  buf_.advance_to(start);
  buf_.extend_to(saturating_add(start, 4 + longest_magic_));
  for (const auto& c : carvers_) {
    const auto magic = c->magic();
    const uint64_t p = saturating_add(start, c->header_offset());
    if (p + magic.size() > buf_.held_end() || std::memcmp(buf_.at(p), magic.data(), magic.size()) != 0) continue;
    const Carve k = evaluate(*c, start);
    if (buf_.stopped()) return std::nullopt;
    if (k.kind == Carve::None) continue;
    CarvedExtent e;
    e.carver = std::string(c->name());
    e.extension = k.kind == Carve::TwoPieces ? "jpg" : std::string(c->extension());
    e.source = k.kind == Carve::TwoPieces ? FileSource::CarvedFragmented : FileSource::Carved;
    e.length = k.length;
    if (k.kind == Carve::TwoPieces) {
      e.second_offset = k.second_offset;
      e.second_length = k.size - k.length;
    }
    return e;
  }
  return std::nullopt;
}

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
std::atomic<unsigned> g_default_workers{0};

// The read rate up to which one carving worker keeps up with the reads.
constexpr uint64_t kOneWorkerRateLimit = 128ull << 20;

class ParallelCarve {
 public:
  ParallelCarve(EventSink& sink, const ByteReader& reader, uint64_t total, const CancelFlag& cancel,
                uint64_t found_before, std::chrono::steady_clock::time_point phase_start,
                const std::function<void(ScanEntry)>& push, const CarveLayout& layout,
                const CarveWorkers& opts, const ReadObserver& observe)
      : sink_(sink),
        total_(total),
        cancel_(cancel),
        found_before_(found_before),
        phase_start_(phase_start),
        push_(push),
        layout_(layout),
        reader_(reader),
        observe_(&observe),
        stop_(make_cancel_flag()),
        own_view_(reader, total, cancel, &observe),
        own_(own_view_, total, cancel, layout_) {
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
    if (workers == 0) workers = g_default_workers.load();
    if (workers == 0) workers = std::max(std::thread::hardware_concurrency(), 1u);
    // Each worker holds its share of memory: more than a few would make the
    // pass's memory grow with the number of cores.
    workers = std::min(workers, MemoryGate::kMaxWorkers);
    if (window == 0) {
      window = (total / (uint64_t{workers} * 8) + kCarveChunk - 1) / kCarveChunk * kCarveChunk;
      window = std::clamp<uint64_t>(window, 16 * kCarveChunk / 4, 16 * kCarveChunk);
    }
    window_ = window;
    windows_ = total == 0 ? 0 : (total - 1) / window + 1;
    threads_ = windows_ > 1 ? static_cast<unsigned>(std::min<uint64_t>(workers, windows_)) : 0;
    // A worker takes runs of consecutive windows and carves on into the
    // next run while nobody has taken it: the bytes a carve near a window's
    // end read past it stay in the worker's read-ahead for the next window,
    // and are read again only where a worker meets another's run.
    run_ = std::max<uint64_t>(1, windows_ / (uint64_t{std::max(threads_, 1u)} * 4));
    results_.resize(static_cast<size_t>(windows_));
    // A chunk and a small photo without waiting (6 MiB each); stores shrink
    // back to the share between large files, one worker at a time may hold
    // a medium store (a photo of several MiB) and one a large window (up to
    // a carver's 64 MiB look: a TIFF directory far on, a long photo; the
    // ZIPs and PDFs are decided without holding theirs).
    small_cap_ = static_cast<size_t>(opts.buffer_share ? opts.buffer_share : 6ull << 20);
    hold_windows_ = opts.hold_windows;
    if (hold_windows_) own_.hold_windows();
    // The calling thread's own loop shares the gate with the workers, and
    // gives back its bytes and the large share before it waits for a
    // worker's window (holding the share while it waits would leave a worker
    // that needs it waiting for ever).
    if (threads_ > 0) own_.buffer().set_memory_gate(&gate_, small_cap_);
    // The end records of each run's first bytes, for a ZIP near the end of
    // the run before (a ZIP's window is at most 64 MiB).
    if (threads_ > 0 && windows_ > run_) {
      std::vector<uint64_t> begins;
      for (uint64_t k = 0; k < windows_; k += run_) begins.push_back(window_begin(k));
      board_.emplace(std::move(begins), total_, kRecordReach);
    }
  }

  ~ParallelCarve() { stop_workers(); }

  CarvePassResult run();

 private:
  uint64_t window_begin(uint64_t k) const { return k * window_; }
  uint64_t window_end(uint64_t k) const { return std::min(total_, (k + 1) * window_); }
  void work();
  void stop_workers();
  // The worker's result for window k; none when the pass was cancelled first.
  const SpanResult* result(uint64_t k);
  // Brings the merged state through window k.
  void join_window(uint64_t k, const SpanResult& w);
  // Carves from the merged state up to until on the calling thread.
  void carve_here(uint64_t until);
  // Sends the entries and Progress events of the chunks that end by frontier.
  void send_through(uint64_t frontier);
  void send_rest();
  void send_progress(uint64_t scanned);

  EventSink& sink_;
  uint64_t total_;
  const CancelFlag& cancel_;
  uint64_t found_before_;
  std::chrono::steady_clock::time_point phase_start_;
  const std::function<void(ScanEntry)>& push_;
  const CarveLayout layout_;  // read by every worker's loop
  // Every worker reads the volume's reader itself, at once: no lock of the
  // pass stands between them and the device.
  const ByteReader& reader_;
  const ReadObserver* observe_;
  MemoryGate gate_;
  size_t small_cap_ = 0;  // each buffer's share of memory without the gate
  bool hold_windows_ = false;
  static constexpr uint64_t kRecordReach = (64ull << 20) + 64;
  std::optional<EndRecordBoard> board_;
  CancelFlag stop_;  // set when the pass ends or is cancelled: the workers stop
  CarveReads own_view_;  // the calling thread's, stopped by the cancel itself
  CarvingLoop own_;

  uint64_t window_ = 0;
  uint64_t windows_ = 0;
  uint64_t run_ = 1;  // consecutive windows a worker takes at a time
  unsigned threads_ = 0;
  std::vector<std::thread> pool_;
  std::atomic<uint64_t> next_window_{0};
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<std::optional<SpanResult>> results_;

  // The merged loop.
  LoopState state_;
  std::vector<CarveRecord> merged_;
  bool ended_ = false;
  bool cancelled_ = false;
  std::optional<IoError> error_;
  // What was sent: merged_[0, sent_) and Progress up to sent_pos_.
  size_t sent_ = 0;
  uint64_t sent_pos_ = 0;
  uint64_t count_ = 0;
};

void ParallelCarve::work() {
  const CarveReads view(reader_, total_, stop_, observe_);
  CarvingLoop loop(view, total_, stop_, layout_);
  if (hold_windows_) loop.hold_windows();
  loop.buffer().set_memory_gate(&gate_, small_cap_);
  const CarvingLoop::Done publish = [this](uint64_t k, SpanResult&& r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      results_[static_cast<size_t>(k)] = std::move(r);
    }
    ready_.notify_all();
  };
  std::optional<size_t> taken;  // the run after the one just carved, taken for this worker
  for (;;) {
    uint64_t first = 0;
    if (board_) {
      const std::optional<size_t> run = taken ? taken : board_->take_next();
      taken.reset();
      if (!run) return;
      first = *run * run_;
      if (first > 0) loop.buffer().set_record_zone(&*board_, *run);
    } else {
      first = next_window_.fetch_add(run_);
    }
    const uint64_t last = std::min(windows_, first + run_);
    for (uint64_t k = first; k < last; ++k) {
      if (is_cancelled(stop_)) return;
      // At the run's last window: carve on into the next run when it is
      // free (what is read past the run's end serves it); else the next
      // run is another worker's, whose end records decide a ZIP or PDF
      // past here.
      SpanEnd how = SpanEnd::GoesOn;
      if (k + 1 == last) {
        how = SpanEnd::Alone;
        if (board_ && last < windows_) {
          if (board_->take(static_cast<size_t>(last / run_))) {
            taken = static_cast<size_t>(last / run_);
            how = SpanEnd::GoesOn;
          } else {
            how = SpanEnd::Board;
          }
        }
      }
      loop.run_span(k, {window_begin(k), 0}, window_end(k), how, board_ ? &*board_ : nullptr, publish);
    }
    loop.buffer().end_record_zone();
    if (first >= windows_) return;
  }
}

void ParallelCarve::stop_workers() {
  stop_->store(true);
  for (std::thread& t : pool_) t.join();
  pool_.clear();
}

const SpanResult* ParallelCarve::result(uint64_t k) {
  if (threads_ == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    results_[static_cast<size_t>(k)] = own_.run_alone({window_begin(k), 0}, window_end(k));
    return &*results_[static_cast<size_t>(k)];
  }
  own_.buffer().release();
  std::unique_lock<std::mutex> lock(mu_);
  while (!results_[static_cast<size_t>(k)]) {
    if (is_cancelled(cancel_)) return nullptr;
    ready_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return &*results_[static_cast<size_t>(k)];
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
      const uint64_t near_end = saturating_add(state_.pos, h);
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
    uint64_t until = std::max(state_.pos + 1, saturating_add(std::max(state_.last_end, worker_end), h));
    if (inside) until = std::max(until, std::prev(it)->resume);
    carve_here(std::min(until, b));
  }
}

void ParallelCarve::send_progress(uint64_t scanned) {
  const uint64_t done = std::min(total_, scanned);
  emit_scan_event(sink_, ScanProgress{done, found_before_ + count_, scan_mb_per_sec(done, phase_start_)});
}

void ParallelCarve::send_through(uint64_t frontier) {
  while (sent_pos_ < total_ && !cancelled_) {
    const uint64_t chunk_end = std::min(total_, (sent_pos_ / kCarveChunk + 1) * kCarveChunk);
    if (chunk_end > frontier) return;
    uint64_t reached = chunk_end;
    for (; sent_ < merged_.size() && merged_[sent_].magic_at < chunk_end; ++sent_) {
      reached = std::max(reached, merged_[sent_].resume);
      push_(std::move(merged_[sent_].entry));
      ++count_;
    }
    sent_pos_ = reached;
    send_progress(reached);
    if (is_cancelled(cancel_)) cancelled_ = true;
  }
}

void ParallelCarve::send_rest() {
  for (; sent_ < merged_.size(); ++sent_) {
    push_(std::move(merged_[sent_].entry));
    ++count_;
  }
}

CarvePassResult ParallelCarve::run() {
  for (unsigned t = 0; t < threads_; ++t) pool_.emplace_back([this] { work(); });
  for (uint64_t k = 0; k < windows_ && !ended_ && !cancelled_ && !error_; ++k) {
    if (is_cancelled(cancel_)) {
      cancelled_ = true;
      break;
    }
    if (state_.pos >= window_end(k)) continue;
    const SpanResult* w = result(k);
    if (!w) {
      cancelled_ = true;
      break;
    }
    join_window(k, *w);
    results_[static_cast<size_t>(k)].reset();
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
  return r;
}

}  // namespace

std::optional<CarvedExtent> carved_extent_at(const ByteReader& reader, uint64_t start, uint64_t total,
                                             const CarveLayout& layout) {
  const CancelFlag never = make_cancel_flag();
  CarvingLoop loop(reader, total, never, layout);
  return loop.extent_at(start);
}

void set_default_carve_workers(unsigned workers) { g_default_workers.store(workers); }

std::string carved_file_name(uint64_t start, std::string_view extension) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(start));
  std::string s = "carved_";
  s += hex;
  s += '.';
  s += extension;
  return s;
}

std::string deep_scan_error_text(const IoError& e) {
  if (e.inner) return e.inner->text();
  return EngineError::io(e).text();
}

CarvePassResult carve_pass(EventSink& sink, const ByteReader& reader, uint64_t total,
                           const CancelFlag& cancel, uint64_t found_before,
                           std::chrono::steady_clock::time_point phase_start,
                           const std::function<void(ScanEntry)>& push, const CarveLayout& layout,
                           const CarveWorkers& workers, const ReadObserver& observe) {
  ParallelCarve pass(sink, reader, total, cancel, found_before, phase_start, push, layout, workers, observe);
  return pass.run();
}

void carve_range(EventSink& sink, const ByteReader& reader, uint64_t total, bool deep_scan,
                 const CancelFlag& cancel, uint64_t found_before,
                 std::chrono::steady_clock::time_point scan_start, const CarveLayout& layout,
                 const DeepScanHooks& hooks, const CarveWorkers& workers) {
  uint64_t carved = 0;
  if (deep_scan && !is_cancelled(cancel)) {
    const auto phase_start = std::chrono::steady_clock::now();
    emit_scan_event(sink, ScanStarted{"deep_scan", total});
    ScanBatch batch(sink);
    const std::function<void(ScanEntry)> push = [&batch, &hooks](ScanEntry e) {
      if (hooks.carved_entry) hooks.carved_entry(e);
      batch.push(std::move(e));
    };
    CarvePassResult r =
        carve_pass(sink, reader, total, cancel, found_before, phase_start, push, layout, workers, hooks.observe);
    batch.finish();
    if (r.error) {
      std::cerr << "[scan_disk] deep scan failed (metadata results kept): "
                << deep_scan_error_text(*r.error) << "\n";
    } else {
      carved = r.carved;
    }
  }
  const uint64_t after = hooks.after_pass ? hooks.after_pass() : 0;
  const auto elapsed = std::chrono::steady_clock::now() - scan_start;
  const auto ms = elapsed.count() > 0
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                      : 0;
  emit_scan_event(sink, ScanFinished{found_before + carved + after, static_cast<uint64_t>(ms), hooks.unreadable_records});
}

}  // namespace kd
