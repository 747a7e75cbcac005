// What the carving loop makes of a candidate, the record of a carve it made,
// and what a span of the loop hands back: the pieces the signature scan,
// the deferred ZIP and PDF ends and the workers' merge share.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carve/formats.h"
#include "common/engine_error.h"
#include "found/scan_entry.h"

namespace kd {

// The score of a carved file in one piece whose end was found but whose
// bytes the format gives no way to check (a progressive photo the decoder
// cannot judge, a PNG whose chunk checksums do not match).
inline constexpr uint8_t kCarvedScore = 45;
// The score of a carved file in one piece whose end the format's own
// structure gave and checked: a photo decoded to its end marker, a PNG to
// IEND with every chunk's checksum good, a ZIP to the end of its central
// directory, a PDF to its last %%EOF, and every other format's end walk
// or declared size that the table accepts.  Nothing was cut at a limit or
// guessed: the page shows such a file as complete.
inline constexpr uint8_t kCarvedCompleteScore = 70;

// The size of the carving loop's chunks: a Progress event follows each.
inline constexpr uint64_t kCarveChunk = 4'194'304;

inline uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The file name of a carved entry: "carved_{start as 16 hex digits}.{ext}".
std::string carved_file_name(uint64_t start, std::string_view extension);

// What a candidate gives.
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

// The record and entry of the carve k of format f at start, its magic at magic_at.
CarveRecord make_carve_record(const CarveFormat& f, uint64_t magic_at, uint64_t start, const Carve& k);

// What the deep scan carves at one start offset, recomputed from the
// volume's bytes (for the recovery and the preview of carved entries).
struct CarvedExtent {
  std::string carver;     // the format's name ("jpeg", "png", ...)
  std::string extension;  // of the carved file's name
  FileSource source = FileSource::Carved;
  uint64_t length = 0;    // Carved: the file; CarvedFragmented: the first piece
  uint64_t second_offset = 0;  // CarvedFragmented only
  uint64_t second_length = 0;
  uint64_t size() const { return length + second_length; }
};

// The loop between two positions: the next position to examine and the end
// of the last carve.  What the loop does from a state depends only on the
// state and the bytes, so a scan may start anywhere given the right state.
struct LoopState {
  uint64_t pos = 0;
  uint64_t last_end = 0;
};

// What the loop gives for a span of positions.
struct SpanResult {
  std::vector<CarveRecord> carves;
  // Where the loop met the magic of a format whose file starts before its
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

}  // namespace kd
