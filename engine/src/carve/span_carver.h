// The signature scan of the carving loop over a span of positions: finds
// every format's magic, evaluates the candidate by the format's end rule,
// and records the carves, jumping past each.  The ZIP and PDF candidates
// whose ends lie far on are left to DeferredEnds.  One thread uses a
// SpanCarver; each worker of a pass has its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "carve/carve_record.h"
#include "carve/deferred_ends.h"
#include "carve/end_record_board.h"
#include "carve/formats.h"
#include "carve/scan_buffer.h"
#include "carve/signature_scan.h"
#include "common/byte_reader.h"
#include "common/cancel_flag.h"
#include "found/carve_layout.h"

namespace kd {

class SpanCarver {
 public:
  using Done = DeferredEnds::Done;

  // The layout outlives the carver (the pass's or the caller's).
  SpanCarver(const ByteReader& reader, uint64_t total, const CancelFlag& cancel, const CarveLayout& layout);

  // Examines the positions from from.pos up to until (carves found there
  // may run past it), as the loop over the whole range does.  A ZIP or PDF
  // candidate whose end lies further than the bytes held is decided from
  // the end markers of the bytes the loop reads on (meanwhile the loop
  // carves on as if it were refused, and goes back to it when it is
  // carved), so its window is never held whole; how says what decides those
  // left when the span ends.  Each span's result goes to done, in order,
  // once nothing in it waits for bytes past it (with GoesOn, while a later
  // span is carved).
  void run_span(uint64_t id, LoopState from, uint64_t until, SpanEnd how, EndRecordBoard* board, const Done& done);
  SpanResult run_alone(LoopState from, uint64_t until);
  // The carve at start: the first format in order that carves there.
  std::optional<CarvedExtent> extent_at(uint64_t start);
  // How far before its magic a file may start.
  uint64_t max_header_offset() const { return max_header_offset_; }
  ScanBuffer& buffer() { return buf_; }
  // Every window is decided from its bytes held whole (see CarveWorkers).
  void hold_windows() { ends_.hold_windows(); }

 private:
  // Where a span's scan is.
  struct Cursor {
    uint64_t pos = 0;
    uint64_t until = 0;
    bool stopped = false;    // cancelled or failed
    uint64_t scan_end = 0;   // of the chunk held
  };
  enum class ChunkHeld : uint8_t { Scan, Jumped, Stop, DataEnded };

  // The chunks of the span, one after the other.
  void carve_chunks(SpanResult& out, Cursor& c);
  // Holds the chunk at c.pos (and the longest magic past it) and feeds the
  // open ends its markers; Scan with c.scan_end the end of its positions.
  ChunkHeld hold_chunk(SpanResult& out, Cursor& c);
  // Examines the positions [c.pos, c.scan_end).
  void carve_positions(SpanResult& out, Cursor& c);
  // After the span's positions: the open ends decided as far as the span
  // needs them; true when one was carved and the scan goes on inside it.
  bool decide_open_ends(Cursor& c, SpanEnd how, EndRecordBoard* board);
  // The span's result, and what is still open handed on.
  void finish_span(SpanResult& out, const Cursor& c, SpanEnd how, EndRecordBoard* board);
  // An open end carved: the scan resumes at its end.
  bool take_jump(Cursor& c);

  // Examines the formats of mask at position p; true when one carved.
  bool candidate(uint64_t p, uint32_t mask, SpanResult& out);
  Carve evaluate(const CarveFormat& f, uint64_t start);

  const uint64_t total_;
  const CancelFlag& cancel_;
  const CarveLayout& layout_;
  const std::span<const CarveFormat> formats_;
  const SignatureFinder finder_;
  const uint64_t longest_magic_;
  const uint64_t max_header_offset_;
  ScanBuffer buf_;
  DeferredEnds ends_;
  uint64_t last_end_ = 0;
  bool cancelled_ = false;
};

}  // namespace kd
