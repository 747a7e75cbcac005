/*
 * Scans a span chunk by chunk for magics, evaluates each candidate by its format's end rule and
 * moves past what it carves. The cursor holds the scan position, while last_end_ keeps later
 * candidates from starting inside an earlier carve. ZIP and PDF ends may stay open in ends_;
 * markers are fed to it as bytes arrive, and an end decided late moves both the cursor and
 * last_end_. Once the positions are used up, the open ends are settled as far as the span's mode
 * asks, which can send the scan back into the span. A stop or failure ends the loops at a position
 * that is kept in the result.
 */
#include "carve/span_carver.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "carve/jpeg_carve.h"

namespace kd {
namespace {

constexpr uint64_t kCancelStride = 65'536;

// Keeps the order of formats, so bit k of a finder mask stands for formats_[k] in candidate().
std::vector<std::span<const uint8_t>> magics(std::span<const CarveFormat> formats) {
  std::vector<std::span<const uint8_t>> out;
  for (const CarveFormat& f : formats) out.push_back(f.magic());
  return out;
}

uint64_t max_header_offset(std::span<const CarveFormat> formats) {
  uint64_t h = 0;
  for (const CarveFormat& f : formats) h = std::max(h, f.header_offset);
  return h;
}

}  // namespace

// The initialisers depend on the order of the member declarations: finder_ and max_header_offset_
// are built from formats_, and ends_ takes buf_.
SpanCarver::SpanCarver(const ByteReader& reader, uint64_t total, const CancelFlag& cancel, const CarveLayout& layout)
    : total_(total),
      cancel_(cancel),
      layout_(layout),
      formats_(carve_formats()),
      finder_(magics(formats_)),
      longest_magic_(longest_carve_magic()),
      max_header_offset_(kd::max_header_offset(formats_)),
      buf_(reader, total, cancel),
      ends_(reader, total, cancel, buf_) {}

Carve SpanCarver::evaluate(const CarveFormat& f, uint64_t start) {
  Carve out;
  // The file system's own structures hold no carved files.
  if (layout_.excludes(start)) return out;
  // JPEG is handled apart because its carve can come back in two pieces, which the single length
  // used below cannot express.
  if (f.end == EndRule::JpegMarkers) return carve_jpeg(buf_, f, start, total_, layout_.fragment_step());
  if (f.lies_inside_other_file(buf_, start)) return out;
  const uint64_t window = std::min(f.window, total_ - start);
  std::optional<uint64_t> len;
  switch (f.end) {
    case EndRule::PngChunks:
      // Only the chunk headers: a false start's long chunk is passed over
      // without reading it.
      len = walk_png_chunks(buf_, start, window);
      break;
    case EndRule::Window: len = window_scan(buf_, f, start, window); break;
    case EndRule::ZipEndRecord: len = ends_.zip_end(f, start, window); break;
    case EndRule::PdfLastEof: len = ends_.pdf_end(f, start, window); break;
    case EndRule::DeviceWalk: len = f.measure_in(buf_, start); break;
    case EndRule::JpegMarkers: break;
  }
  // A length found while the buffer was stopping may rest on missing bytes, so it is dropped.
  if (buf_.stopped()) return out;
  if (len && *len > 0 && *len <= total_ - start) {
    out.kind = Carve::OnePiece;
    out.length = out.size = *len;
    // Only PNG can get the lower score here: its length comes from the chunk headers alone, so the
    // chunks are checked afterwards. The other rules get the complete score as soon as they yield
    // a length.
    out.score = f.end == EndRule::PngChunks && !png_chunks_check(buf_, start, *len) ? kCarvedScore
                                                                                    : kCarvedCompleteScore;
    if (buf_.stopped()) return Carve{};
  }
  return out;
}

// Tries the formats of mask from the lowest bit up, so the earlier format wins when several match
// at p. False means either that nothing carved or that the scan stopped; the caller tells these
// apart by buf_.stopped() and cancelled_.
bool SpanCarver::candidate(uint64_t p, uint32_t mask, SpanResult& out) {
  while (mask) {
    const int k = __builtin_ctz(mask);
    mask &= mask - 1;
    if (is_cancelled(cancel_)) {
      cancelled_ = true;
      return false;
    }
    const CarveFormat& f = formats_[static_cast<size_t>(k)];
    const auto magic = f.magic();
    // The finder compared two bytes only, so the whole magic is compared here, after making sure
    // that it lies within the bytes held.
    if (p + magic.size() > buf_.held_end() || std::memcmp(buf_.at(p), magic.data(), magic.size()) != 0) {
      continue;
    }
    const uint64_t h = f.header_offset;
    // Noted before the candidate is judged, so a refused one is listed too. Formats that match at
    // the same p in one call add it once.
    if (h > 0 && (out.offset_magics.empty() || out.offset_magics.back() != p)) out.offset_magics.push_back(p);
    if (p < h) continue;
    const uint64_t start = p - h;
    // A file may start before its magic: with p = 1,000 and h = 257 it starts at 743, which may
    // lie inside the last carve or before the bytes still held.
    if (start < last_end_ || start < buf_.held_begin()) continue;
    const Carve carve = evaluate(f, start);
    ends_.note_candidate(out, last_end_);
    if (buf_.stopped()) return false;
    if (carve.kind == Carve::None) continue;
    out.carves.push_back(make_carve_record(f, p, start, carve));
    last_end_ = out.carves.back().end;
    return true;
  }
  return false;
}

// The position and last_end_ must change together: an open end carved late can put the scan back
// before positions already examined, and candidates there are judged against the restored
// last_end_.
bool SpanCarver::take_jump(Cursor& c) {
  const std::optional<LoopState> j = ends_.take_jump();
  if (!j) return false;
  c.pos = j->pos;
  last_end_ = j->last_end;
  return true;
}

SpanCarver::ChunkHeld SpanCarver::hold_chunk(SpanResult& out, Cursor& c) {
  // The whole chunk and the longest magic beyond it, so that signatures
  // that straddle the chunk's end are seen.  A span that ends inside the
  // chunk reads it whole too: a read error then stops every span at the
  // same place, whatever the windows.
  const uint64_t whole_chunk_end = (c.pos / kCarveChunk + 1) * kCarveChunk;
  const uint64_t chunk_end = std::min(c.until, whole_chunk_end);
  buf_.advance_to(c.pos);
  // A magic that starts on the chunk's last byte needs longest_magic_ - 1 bytes more.
  buf_.extend_to(add_saturating(whole_chunk_end, longest_magic_ - 1));
  if (buf_.stopped()) {
    c.stopped = true;
    return ChunkHeld::Stop;
  }
  ends_.feed();
  if (ends_.failed()) {
    c.stopped = true;
    return ChunkHeld::Stop;
  }
  if (take_jump(c)) return ChunkHeld::Jumped;
  const uint64_t held = buf_.held_end();
  if (held <= c.pos) {  // nothing more to read
    out.data_ended = true;
    return ChunkHeld::DataEnded;
  }
  // The extra bytes past the chunk serve only to complete magics; positions there wait for the
  // next chunk.
  c.scan_end = std::min(chunk_end, held);
  return ChunkHeld::Scan;
}

void SpanCarver::carve_positions(SpanResult& out, Cursor& c) {
  while (c.pos < c.scan_end) {
    if (c.pos % kCancelStride == 0 && is_cancelled(cancel_)) {
      cancelled_ = c.stopped = true;
      break;
    }
    // Blocks end on multiples of the stride, so a scan without hits lands on them and polls the
    // cancel flag: from 70,000 the block ends at 131,072.
    const uint64_t block_end = std::min(c.scan_end, (c.pos / kCancelStride + 1) * kCancelStride);
    // Only positions with a second byte can hold a magic (two bytes or more).
    const uint64_t last = std::min(block_end, buf_.held_end() - 1);
    uint64_t p = c.pos;
    uint32_t mask = 0;
    if (p < last) p += finder_.next(buf_.at(p), static_cast<size_t>(last - p), mask);
    if (p >= last) {
      c.pos = block_end;
      continue;
    }
    buf_.advance_to(p);
    const bool carved = candidate(p, mask, out);
    if (buf_.stopped() || cancelled_) {
      // The candidate at p was not decided.
      c.pos = p;
      c.stopped = true;
      break;
    }
    ends_.feed();
    if (ends_.failed()) {
      c.pos = p + 1;
      c.stopped = true;
      break;
    }
    // The scan resumes right at the end of the carve.
    if (!take_jump(c)) c.pos = carved ? std::max(p + 1, last_end_) : p + 1;
    if (c.pos >= c.scan_end) break;
  }
}

void SpanCarver::carve_chunks(SpanResult& out, Cursor& c) {
  while (c.pos < c.until && !c.stopped) {
    if (is_cancelled(cancel_)) {
      cancelled_ = c.stopped = true;
      break;
    }
    const ChunkHeld held = hold_chunk(out, c);
    if (held == ChunkHeld::Jumped) continue;
    if (held != ChunkHeld::Scan) break;
    carve_positions(out, c);
    buf_.settle();
  }
}

// First uses the markers held up to a little past the span's end, and only then, unless the span
// goes on, asks for what lies beyond. A jump to c.until or further returns false, since no
// position of this span is left to scan.
bool SpanCarver::decide_open_ends(Cursor& c, SpanEnd how, EndRecordBoard* board) {
  // Every ZIP and PDF end before the span's end is known once the markers
  // there are whole: the open ones carved there resume inside it.
  buf_.extend_to(add_saturating(c.until, kEndRecordReach));
  if (buf_.stopped()) {
    c.stopped = true;
    return false;
  }
  ends_.feed_held();
  if (ends_.failed()) {
    c.stopped = true;
    return false;
  }
  if (take_jump(c) && c.pos < c.until) return true;
  if (how == SpanEnd::GoesOn) return false;
  ends_.resolve_beyond(how == SpanEnd::Board ? board : nullptr);
  if (ends_.failed()) {
    c.stopped = true;
    return false;
  }
  return take_jump(c) && c.pos < c.until;
}

void SpanCarver::finish_span(SpanResult& out, const Cursor& c, SpanEnd how, EndRecordBoard* board) {
  out.end = {c.pos, last_end_};
  out.stopped = c.stopped;
  // The buffer's error takes precedence; the one from the open ends is used only when there is no
  // other.
  if (buf_.error()) out.error = buf_.error();
  if (!out.error && ends_.read_error()) out.error = ends_.read_error();
  ends_.end_span(c.stopped, how, board);
}

void SpanCarver::run_span(uint64_t id, LoopState from, uint64_t until, SpanEnd how, EndRecordBoard* board,
                          const Done& done) {
  Cursor c;
  c.until = std::min(until, total_);
  SpanResult& out = ends_.begin_span(id, c.until);
  c.pos = from.pos;
  last_end_ = from.last_end;
  cancelled_ = false;
  // Going back into the span can leave new ends open, so scanning and deciding alternate until
  // nothing is pending, no jump leads back inside, or the scan stops or runs out of data.
  for (;;) {
    carve_chunks(out, c);
    if (c.stopped || out.data_ended || !ends_.has_pending()) break;
    if (!decide_open_ends(c, how, board)) break;
  }
  finish_span(out, c, how, board);
  ends_.deliver(done);
}

SpanResult SpanCarver::run_alone(LoopState from, uint64_t until) {
  SpanResult got;
  run_span(0, from, until, SpanEnd::Alone, nullptr, [&](uint64_t, SpanResult&& r) { got = std::move(r); });
  return got;
}

// Leaves last_end_ out of account, so the answer does not depend on earlier carves. A stop during
// evaluation gives nothing rather than trying the next format.
std::optional<CarvedExtent> SpanCarver::extent_at(uint64_t start) {
  if (start >= total_) return std::nullopt;
  buf_.advance_to(start);
  buf_.extend_to(add_saturating(start, 4 + longest_magic_));
  for (const CarveFormat& f : formats_) {
    const auto magic = f.magic();
    const uint64_t p = add_saturating(start, f.header_offset);
    if (p + magic.size() > buf_.held_end() || std::memcmp(buf_.at(p), magic.data(), magic.size()) != 0) continue;
    const Carve k = evaluate(f, start);
    if (buf_.stopped()) return std::nullopt;
    if (k.kind == Carve::None) continue;
    CarvedExtent e;
    e.carver = std::string(f.name);
    e.extension = k.kind == Carve::TwoPieces ? "jpg" : std::string(f.extension);
    e.source = k.kind == Carve::TwoPieces ? FileSource::CarvedFragmented : FileSource::Carved;
    e.length = k.length;
    if (k.kind == Carve::TwoPieces) {
      e.second_offset = k.second_offset;
      // size covers both pieces and length the first: 10,000 and 4,000 leave 6,000 for the second.
      e.second_length = k.size - k.length;
    }
    return e;
  }
  return std::nullopt;
}

}  // namespace kd
