// The table of carved formats: each Carver names a format, gives its
// signature, and decides a candidate's length from the bytes at its start
// (find_end) or by reading the device (measure).
#pragma once

#include <cstdint>
#include <memory>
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

enum class SignatureKind : uint8_t {
  Png = 0,
  Gif = 1,
  Bmp = 2,
  TiffLe = 3,
  TiffBe = 4,
  Pdf = 5,
  Zip = 6,
  Webp = 7,
  Mp4 = 8,
  Heic = 9,
  Mkv = 10,
  Mp3Id3 = 11,
  Mp3Frame = 12,
  Rar4 = 13,
  Rar5 = 14,
  Sqlite = 15,
  Wav = 16,
  SevenZip = 17,
  Flac = 18,
  Cr2 = 19,
  Avi = 20,
  Aiff = 21,
  Cab = 22,
  Icns = 23,
};

class Carver {
 public:
  virtual ~Carver() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view extension() const = 0;
  virtual std::span<const uint8_t> magic() const = 0;
  // Examination window, in bytes from the candidate start.
  virtual uint64_t max_len() const = 0;
  // Where the magic lies inside the file.
  virtual uint64_t header_offset() const { return 0; }

  // The length decided from the first bytes of the window.  `complete` tells
  // that `bytes` is the whole window (or all there is of it).
  virtual EndScan scan_end(std::span<const uint8_t> bytes, bool complete) const = 0;
  // True when scan_end can decide from the window (else only measure can).
  virtual bool uses_window() const { return true; }

  // The length decided from the whole window; none when it does not decide.
  std::optional<uint64_t> find_end(std::span<const uint8_t> window) const;

  // The length decided by reading the source from start; none by default.
  // src is bounded by the range's total length.
  virtual std::optional<uint64_t> measure_in(ExactSource& src, uint64_t start) const;
  // The same over a new WindowedReader on reader bounded by total.
  std::optional<uint64_t> measure(const ByteReader& reader, uint64_t start, uint64_t total) const;

  // True when the signature at start is a copy held inside another file (a
  // database page inside a write-ahead log): no file of its own starts there.
  virtual bool lies_inside_other_file(ExactSource&, uint64_t) const { return false; }
};

class JpegCarver final : public Carver {
 public:
  std::string_view name() const override { return "jpeg"; }
  std::string_view extension() const override { return "jpg"; }
  std::span<const uint8_t> magic() const override;
  uint64_t max_len() const override { return 67'108'864; }
  EndScan scan_end(std::span<const uint8_t> bytes, bool complete) const override;
};

class SignatureCarver final : public Carver {
 public:
  explicit SignatureCarver(SignatureKind kind) : kind_(kind) {}
  SignatureKind kind() const { return kind_; }
  std::string_view name() const override;
  std::string_view extension() const override;
  std::span<const uint8_t> magic() const override;
  uint64_t max_len() const override;
  uint64_t header_offset() const override;
  bool uses_window() const override;
  EndScan scan_end(std::span<const uint8_t> bytes, bool complete) const override;
  std::optional<uint64_t> measure_in(ExactSource& src, uint64_t start) const override;
  bool lies_inside_other_file(ExactSource& src, uint64_t start) const override;

 private:
  SignatureKind kind_;
};

// The 25 carvers in carving order (the first that carves at a start wins).
std::vector<std::unique_ptr<Carver>> build_carvers();

// True when the SQLite database header at start is page 1 in a frame of a
// write-ahead log: a 24-byte frame header for page 1 lies right before it,
// and frames with the same salts lead back to the log's header (or, for a
// header off a 512-byte bound, the frame header alone).
bool sqlite_page_in_wal(ExactSource& src, uint64_t start);

// The PNG chunk walk of the window [start, start + window) that reads only
// the chunk headers: the length find_end gives over the window's bytes.
std::optional<uint64_t> walk_png_chunks(ExactSource& src, uint64_t start, uint64_t window);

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
