// The ZIP and PDF candidates whose end lies further on than the bytes the
// loop holds.  Their windows are never held whole: each is decided from the
// end records (ZIP) or markers (PDF) of the bytes the loop reads on, found
// once for all candidates, while the loop carves on through it as if it
// were refused; once one is carved, what the loop did past its start goes
// and the loop resumes at its end.  At a span's end the candidates still
// open are decided from the markers read past it (by another worker, or
// here).  It also keeps the spans whose results wait for such a decision,
// and hands each span's result out, in order, once nothing in it waits.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "carve/carve_record.h"
#include "carve/end_record_board.h"
#include "carve/formats.h"
#include "carve/pdf_end_index.h"
#include "carve/scan_buffer.h"
#include "carve/zip_end_index.h"
#include "common/byte_reader.h"
#include "common/cancel_flag.h"

namespace kd {

class DeferredEnds {
 public:
  using Done = std::function<void(uint64_t id, SpanResult&& result)>;

  DeferredEnds(const ByteReader& reader, uint64_t total, const CancelFlag& cancel, ScanBuffer& buf)
      : reader_(reader), total_(total), cancel_(cancel), buf_(buf) {}

  // Every window is decided from its bytes held whole (see CarveWorkers).
  void hold_windows() { may_defer_ = false; }

  // A span to carve up to until: its result, kept here until it is handed out.
  SpanResult& begin_span(uint64_t id, uint64_t until);
  // The span carved ends: stopped leaves its first open candidate undecided
  // (the span's result goes back to the state before it); otherwise, unless
  // the loop carves on (GoesOn), every open candidate is decided from the
  // markers past the bytes held (from the board, else read here).
  void end_span(bool stopped, SpanEnd how, EndRecordBoard* board);
  // Hands out the spans whose results are whole, in order.
  void deliver(const Done& done);

  // The ZIP's (PDF's) end from the end markers of its window.  While a span
  // is carved, a window that the bytes held do not decide is left open:
  // the candidate counts as not carved until the markers after it decide.
  std::optional<uint64_t> zip_end(const CarveFormat& f, uint64_t start, uint64_t window);
  std::optional<uint64_t> pdf_end(const CarveFormat& f, uint64_t start, uint64_t window);
  // After a candidate was evaluated: the one it left open (if any) joins
  // the span carved, with the span's state before it.
  void note_candidate(const SpanResult& out, uint64_t last_end);

  bool has_pending() const;
  // Feeds every open candidate the markers of the bytes held (and, for
  // bytes passed over, read from the source), then applies what they decide.
  void feed();
  // The same with every byte held, also those fed before.
  void feed_held();
  // Decides every open candidate from the markers past the bytes held:
  // from the board, else read here.
  void resolve_beyond(EndRecordBoard* board);
  // An open candidate of the span carved was carved: where the loop goes on.
  std::optional<LoopState> take_jump();
  // A read failed or the pass was cancelled while deciding.
  bool failed() const { return feed_failed_; }
  // The read failure met while deciding.
  const std::optional<IoError>& read_error() const { return read_error_; }

 private:
  // A ZIP or PDF candidate left for the markers after the bytes held.
  struct Pending {
    std::variant<ZipEndProbe, PdfEndProbe> probe{ZipEndProbe(0, 0)};
    const CarveFormat* format = nullptr;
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

  // A candidate may be left open: while a span is carved, for a format that
  // holds other files, and while not too many wait already (tens of
  // thousands of false ZIP starts wait at once in the 4 GiB bench volume;
  // bytes made of ZIP headers would leave one at every position): past
  // that, a candidate is decided from its window's bytes held whole.
  bool may_defer(const CarveFormat& f) const;
  static constexpr size_t kMaxPending = 1u << 15;
  // Leaves the candidate open (its probe fed up to the bytes held).
  void defer(Pending p);
  // Feeds one candidate up to to: from the buffer where it holds the bytes,
  // else from the source.  False at a read failure or a stop.
  bool feed_from_source(Pending& p, uint64_t to);
  // Applies the open candidates' decisions, in order.
  void settle();
  // The window's bytes decide (the markers could not: the data ends inside
  // the window, or the bytes around a marker could not be read).
  void decide_from_bytes(Pending& p);
  // Back to the state before the first open candidate of each span: a
  // stop left them undecided.
  void undecided_at_first_pending();
  // Reads [a, b) of the source whole; false at a read failure (kept in
  // read_error_) or where the data ends first.
  bool read_range(uint64_t a, uint64_t b, std::vector<uint8_t>& out);
  bool read_end_records(uint64_t a, uint64_t b, EndRecords& out);

  // A source over the reader for the few bytes a marker leaves out.
  class RangeSource final : public ExactSource {
   public:
    explicit RangeSource(DeferredEnds& ends) : ends_(ends) {}
    uint64_t total() const override { return ends_.total_; }
    std::optional<std::span<const uint8_t>> view(uint64_t offset, uint64_t length) override;

   private:
    DeferredEnds& ends_;
    std::vector<uint8_t> bytes_;
  };

  const ByteReader& reader_;
  const uint64_t total_;
  const CancelFlag& cancel_;
  ScanBuffer& buf_;

  bool may_defer_ = true;
  bool defer_ok_ = false;            // while a span is carved
  std::optional<Pending> staged_;    // left open by the candidate being evaluated
  std::deque<OpenSpan> spans_;
  std::optional<LoopState> jump_;    // an open candidate was carved: the scan resumes here
  uint64_t fed_limit_ = 0;           // the buffer's records limit when the open ones were last fed
  bool feed_failed_ = false;
  std::optional<IoError> read_error_;
};

}  // namespace kd
