// The table of carved formats: one row per format gives its name,
// extension, signature, where the signature lies in the file, how its end is
// found and what may lie inside it.  The end finders decide a candidate's
// length from the bytes at its start or by walking the file on the source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "carve/windowed_reader.h"
#include "common/byte_reader.h"

namespace kd {

// The answer of an end finder that has seen only the first bytes of its
// window.  Found and Reject are final: more bytes cannot change them.
// NeedMore means the bytes seen do not decide; with the whole window in hand
// an end finder never answers NeedMore.
enum class EndVerdict : uint8_t { Found, Reject, NeedMore };
struct EndScan {
  EndVerdict verdict = EndVerdict::Reject;
  uint64_t length = 0;  // for Found
  static EndScan found(uint64_t n) { return {EndVerdict::Found, n}; }
  static EndScan reject() { return {EndVerdict::Reject, 0}; }
  static EndScan need_more() { return {EndVerdict::NeedMore, 0}; }
};

// How a format's end is found.
enum class EndRule : uint8_t {
  // The marker walk up to the end marker FF D9, then the decoding check and
  // the two-piece search (carve/jpeg_carve.h).
  JpegMarkers,
  // The end finder over the window's bytes, looking at as much as it needs.
  Window,
  // PNG: the chunk headers one by one up to IEND, reading only them.
  PngChunks,
  // ZIP: the end-of-central-directory record; an end far on is decided from
  // the end records of the bytes read on (carve/deferred_ends.h).
  ZipEndRecord,
  // PDF: the last "%%EOF"; an end far on is decided from the markers of the
  // bytes read on.
  PdfLastEof,
  // A walk of the file's structure read from the source (boxes, frames,
  // blocks): no window.
  DeviceWalk,
};

// What may lie inside a file of the format, as the carving loop must know it.
enum class Inside : uint8_t {
  // Its own data: once carved, the loop goes on past its end.
  OwnData,
  // Whole files of other formats (archive members, embedded pictures and
  // fonts): while its far end is undecided the loop carves on through it as
  // if it were refused, and what it carved there goes once the file is carved.
  OtherFiles,
};

// The end finder over the first bytes of the window: `complete` tells that
// `bytes` is the whole window (or all there is of it).
using WindowEndFinder = EndScan (*)(std::span<const uint8_t> bytes, bool complete);
// The length decided by reading the source from start (bounded by its total).
using DeviceWalkFinder = std::optional<uint64_t> (*)(ExactSource& src, uint64_t start);
// True when the signature at start is a copy held inside another file (a
// database page inside a write-ahead log): no file of its own starts there.
using CopyInsideCheck = bool (*)(ExactSource& src, uint64_t start);

// One carved format: a row of the table.
struct CarveFormat {
  std::string_view key;        // unique: "tiff_le", "mp3_id3", "rar5"
  std::string_view name;       // "tiff": a carved entry's path is "\" and the name
  std::string_view extension;  // of the carved file's name
  std::string_view signature;  // the magic bytes, compared at every position
  uint64_t header_offset = 0;  // where the magic lies inside the file
  uint64_t window = 0;         // bytes from the candidate start its end finder examines
  EndRule end = EndRule::Window;
  Inside inside = Inside::OwnData;
  WindowEndFinder scan_end = nullptr;      // every rule but DeviceWalk
  DeviceWalkFinder walk = nullptr;         // DeviceWalk
  CopyInsideCheck copy_inside = nullptr;   // when such copies exist

  std::span<const uint8_t> magic() const {
    return {reinterpret_cast<const uint8_t*>(signature.data()), signature.size()};
  }
  // True when the end is decided from the window's bytes (else by a walk).
  bool uses_window() const { return end != EndRule::DeviceWalk; }
  // The length decided from the whole window; none when it does not decide.
  std::optional<uint64_t> find_end(std::span<const uint8_t> window_bytes) const;
  // The length decided by the walk over src; none for the window rules.
  std::optional<uint64_t> measure_in(ExactSource& src, uint64_t start) const;
  // The same over a new WindowedReader on reader bounded by total.
  std::optional<uint64_t> measure(const ByteReader& reader, uint64_t start, uint64_t total) const;
  bool lies_inside_other_file(ExactSource& src, uint64_t start) const {
    return copy_inside && copy_inside(src, start);
  }
};

// The 25 formats in carving order (at one position the first that carves wins).
std::span<const CarveFormat> carve_formats();
// The row of that key; nullptr when there is none.
const CarveFormat* carve_format(std::string_view key);
// The longest magic of the table.
size_t longest_carve_magic();

// True when the SQLite database header at start is page 1 in a frame of a
// write-ahead log: a 24-byte frame header for page 1 lies right before it,
// and frames with the same salts lead back to the log's header (or, for a
// header off a 512-byte bound, the frame header alone).
bool sqlite_page_in_wal(ExactSource& src, uint64_t start);

// The PNG chunk walk of the window [start, start + window) that reads only
// the chunk headers: the length find_end gives over the window's bytes.
std::optional<uint64_t> walk_png_chunks(ExactSource& src, uint64_t start, uint64_t window);
// True when every chunk of the PNG of length bytes at start (as the walk
// found it) has the CRC-32 its last four bytes give.
bool png_chunks_check(ExactSource& src, uint64_t start, uint64_t length);

// What follows a "%%EOF" whose five bytes end at e in b: the end of line
// that belongs to the file (CR, LF or CR LF), and whether an incremental
// update (an object header "N G obj" or "xref", after at most a few bytes of
// white space) continues the file.  need_more when the bytes seen end too
// soon (never when complete: b is all there is).
struct PdfEofTail {
  uint64_t end = 0;  // past the end of line
  bool update_follows = false;
  bool need_more = false;
};
// How many bytes past a "%%EOF" marker's five bytes decide its tail.
inline constexpr uint64_t kPdfEofTailBytes = 57;
PdfEofTail pdf_eof_tail(std::span<const uint8_t> b, uint64_t e, bool complete);

// The JPEG marker walk up to the end marker FF D9.
EndScan scan_jpeg_end(std::span<const uint8_t> bytes, bool complete);
inline std::optional<uint64_t> find_jpeg_end(std::span<const uint8_t> window) {
  EndScan r = scan_jpeg_end(window, true);
  if (r.verdict == EndVerdict::Found) return r.length;
  return std::nullopt;
}

}  // namespace kd
