#include "carve/carve_loop.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

#include "carve/formats.h"
#include "carve/jpeg.h"
#include "carve/jpeg_frag.h"
#include "carve/scan_buffer.h"
#include "carve/signature_scan.h"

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

class CarvingLoop {
 public:
  CarvingLoop(EventSink& sink, ReadSeek& reader, uint64_t total, const CancelFlag& cancel,
              uint64_t found_before, std::chrono::steady_clock::time_point phase_start,
              const std::function<void(ScanEntry)>& push, const CarveLayout& layout)
      : sink_(sink),
        total_(total),
        cancel_(cancel),
        found_before_(found_before),
        phase_start_(phase_start),
        push_(push),
        layout_(layout),
        buf_(reader, total, cancel),
        carvers_(build_carvers()),
        finder_(magics(carvers_)) {
    for (const auto& c : carvers_) longest_magic_ = std::max<uint64_t>(longest_magic_, c->magic().size());
  }

  static std::vector<std::span<const uint8_t>> magics(const std::vector<std::unique_ptr<Carver>>& cs) {
    std::vector<std::span<const uint8_t>> out;
    for (const auto& c : cs) out.push_back(c->magic());
    return out;
  }

  CarvePassResult run();
  std::optional<CarvedExtent> extent_at(uint64_t start);

 private:
  // Examines the carvers of mask at position p; true when one carved.
  bool candidate(uint64_t p, uint32_t mask);
  Carve evaluate(const Carver& c, uint64_t start);
  std::optional<uint64_t> window_end(const Carver& c, uint64_t start);
  Carve evaluate_jpeg(const Carver& c, uint64_t start);
  void send_progress(uint64_t scanned);

  EventSink& sink_;
  uint64_t total_;
  const CancelFlag& cancel_;
  uint64_t found_before_;
  std::chrono::steady_clock::time_point phase_start_;
  const std::function<void(ScanEntry)>& push_;
  const CarveLayout& layout_;
  ScanBuffer buf_;
  std::vector<std::unique_ptr<Carver>> carvers_;
  SignatureFinder finder_;
  uint64_t longest_magic_ = 0;
  uint64_t last_end_ = 0;
  uint64_t count_ = 0;
  bool cancelled_ = false;
};

void CarvingLoop::send_progress(uint64_t scanned) {
  const uint64_t done = std::min(total_, scanned);
  emit_scan_event(sink_, ScanProgress{done, found_before_ + count_, scan_mb_per_sec(done, phase_start_)});
}

std::optional<uint64_t> CarvingLoop::window_end(const Carver& c, uint64_t start) {
  const uint64_t window = std::min(c.max_len(), total_ - start);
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
    n = std::min(window, n * 2);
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
  if (c.uses_window()) {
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

bool CarvingLoop::candidate(uint64_t p, uint32_t mask) {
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
    if (p < h) continue;
    const uint64_t start = p - h;
    if (start < last_end_ || start < buf_.held_begin()) continue;
    const Carve k = evaluate(carver, start);
    if (buf_.stopped()) return false;
    if (k.kind == Carve::None) continue;
    ScanEntry e;
    e.record_number = start;
    e.name = carved_file_name(start, k.kind == Carve::TwoPieces ? "jpg" : carver.extension());
    e.path = "\\" + std::string(carver.name());
    e.size = k.size;
    e.is_dir = false;
    e.deleted = true;
    e.recoverability_score = k.score;
    e.source = k.kind == Carve::TwoPieces ? FileSource::CarvedFragmented : FileSource::Carved;
    push_(std::move(e));
    ++count_;
    last_end_ = saturating_add(start, k.length);
    return true;
  }
  return false;
}

CarvePassResult CarvingLoop::run() {
  uint64_t pos = 0;
  while (pos < total_) {
    if (is_cancelled(cancel_)) {
      cancelled_ = true;
      break;
    }
    const uint64_t chunk_end = std::min(total_, (pos / kCarveChunk + 1) * kCarveChunk);
    buf_.advance_to(pos);
    // The chunk and the longest magic beyond it, so that signatures that
    // straddle the chunk's end are seen.
    buf_.extend_to(saturating_add(chunk_end, longest_magic_ - 1));
    if (buf_.error()) break;
    if (buf_.cancelled()) cancelled_ = true;
    const uint64_t held = buf_.held_end();
    if (held <= pos) break;  // nothing more to read
    const uint64_t scan_end = std::min(chunk_end, held);
    while (pos < scan_end && !cancelled_) {
      if (pos % kCancelStride == 0 && is_cancelled(cancel_)) {
        cancelled_ = true;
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
      const bool carved = candidate(p, mask);
      if (buf_.error()) break;
      if (buf_.cancelled()) cancelled_ = true;
      // The scan resumes right at the end of the carve.
      pos = carved ? std::max(p + 1, last_end_) : p + 1;
    }
    if (buf_.error()) break;
    uint64_t reached = std::min(chunk_end, held);
    if (!cancelled_) reached = std::max(reached, pos);
    send_progress(reached);
    if (cancelled_) break;
  }
  CarvePassResult r;
  r.carved = count_;
  r.cancelled = cancelled_;
  if (buf_.error()) r.error = buf_.error();
  return r;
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

}  // namespace

std::optional<CarvedExtent> carved_extent_at(ReadSeek& reader, uint64_t start, uint64_t total,
                                             const CarveLayout& layout) {
  struct NoEvents final : EventSink {
    void emit(std::string_view, std::string) override {}
  } sink;
  const std::function<void(ScanEntry)> push = [](ScanEntry) {};
  const CancelFlag never = make_cancel_flag();
  CarvingLoop loop(sink, reader, total, never, 0, std::chrono::steady_clock::now(), push, layout);
  return loop.extent_at(start);
}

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

CarvePassResult carve_pass(EventSink& sink, ReadSeek& reader, uint64_t total,
                           const CancelFlag& cancel, uint64_t found_before,
                           std::chrono::steady_clock::time_point phase_start,
                           const std::function<void(ScanEntry)>& push, const CarveLayout& layout) {
  CarvingLoop loop(sink, reader, total, cancel, found_before, phase_start, push, layout);
  return loop.run();
}

void carve_range(EventSink& sink, ReadSeek& reader, uint64_t total, bool deep_scan,
                 const CancelFlag& cancel, uint64_t found_before,
                 std::chrono::steady_clock::time_point scan_start, const CarveLayout& layout) {
  uint64_t carved = 0;
  if (deep_scan && !is_cancelled(cancel)) {
    const auto phase_start = std::chrono::steady_clock::now();
    emit_scan_event(sink, ScanStarted{"deep_scan", total});
    ScanBatch batch(sink);
    const std::function<void(ScanEntry)> push = [&batch](ScanEntry e) { batch.push(std::move(e)); };
    CarvePassResult r = carve_pass(sink, reader, total, cancel, found_before, phase_start, push, layout);
    batch.finish();
    if (r.error) {
      std::cerr << "[scan_disk] deep scan failed (metadata results kept): "
                << deep_scan_error_text(*r.error) << "\n";
    } else {
      carved = r.carved;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - scan_start;
  const auto ms = elapsed.count() > 0
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                      : 0;
  emit_scan_event(sink, ScanFinished{found_before + carved, static_cast<uint64_t>(ms)});
}

}  // namespace kd
