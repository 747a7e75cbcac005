// Baseline JPEG checks without a full decode: the headers are parsed and the
// entropy-coded data of the first scan is followed MCU by MCU with
// table-driven Huffman decoding (no dequantisation, no transform).  The
// decoder can stop before any MCU and resume from a saved state, which the
// two-fragment search relies on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "carve/windowed_reader.h"
#include "common/byte_reader.h"

namespace kd {

enum class JpegCompleteness : uint8_t { Complete, Incomplete, Undecided };

// One Huffman code table, canonical codes as T.81 Annex C builds them.
struct HuffmanTable {
  bool present = false;
  uint16_t value_count = 0;
  std::array<uint8_t, 17> counts{};       // codes of each length 1..16
  std::array<uint8_t, 256> values{};
  std::array<int64_t, 17> max_code{};     // -1: no codes of this length
  std::array<int64_t, 17> min_code{};
  std::array<uint16_t, 17> first_index{};
  // Codes of up to 9 bits by their first 9 bits: (length << 8) | symbol, or
  // kNoShortCode when no code of up to 9 bits matches, or kBadIndex.
  std::array<uint16_t, 512> fast{};
  static constexpr uint16_t kNoShortCode = 0;
  static constexpr uint16_t kBadIndex = 0xFFFF;
  // For AC tables, runs of whole coefficients (each code with its magnitude
  // bits, the last possibly an end of block) by the next kRunBits bits: the
  // bits taken (low four), the bits before the last code of the run (next
  // four), the positions the coefficients before an end of block advance
  // (next seven; sixteen for a run of zeros) and a top bit for an end of
  // block.  Where not one whole coefficient fits but its code does, the
  // low four bits are 0, the code's length is in the next four and its
  // symbol in the high byte; 0 when not even the code fits.
  static constexpr uint32_t kRunBits = 13;
  std::array<uint16_t, 1 << kRunBits> ac_run{};
  // The codes of each length l as 16-bit numbers: a code of length l
  // matches where the next 16 bits are at least code_floor[l] and below
  // code_floor[l + 1] (the codes of one length follow those of the length
  // before; a length without codes has an empty range).
  std::array<uint32_t, 18> code_floor{};
};

struct JpegFrameComponent {
  uint8_t id = 0;
  uint8_t h = 1;
  uint8_t v = 1;
};

struct JpegScanComponent {
  uint8_t frame_index = 0;
  uint8_t dc = 0;
  uint8_t ac = 0;
};

struct JpegHeader {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t component_count = 0;
  std::array<JpegFrameComponent, 4> components{};
  std::array<HuffmanTable, 8> tables{};  // 0..3 DC, 4..7 AC
  uint8_t scan_count = 0;
  std::array<JpegScanComponent, 4> scan{};
  uint16_t restart_interval = 0;
  uint64_t data_start = 0;
  // Per scan component, whole blocks or their beginnings by the next
  // kRunBits bits (the low half of each entry): the DC code with its
  // magnitude bits and then AC coefficients as in HuffmanTable::ac_run,
  // with the advance counted from position 1; 0 when the DC code and its
  // magnitude do not fit.  When that ends the block, the high half holds
  // up to two more whole blocks after it: for the second and the third
  // (0 when there is none) the bits taken to its end and those before its
  // last code, four bits each.  Beside each, in block_dc, the DC code's
  // length (high four bits) and magnitude size.
  std::array<std::array<uint32_t, 1 << HuffmanTable::kRunBits>, 4> block_chains{};
  std::array<std::array<uint8_t, 1 << HuffmanTable::kRunBits>, 4> block_dc{};
};

enum class HeaderVerdict : uint8_t { Ok, Fail, NeedMore };

// Parses the headers up to the first SOS.  With complete false, a parse that
// runs out of bytes answers NeedMore instead of Fail.
HeaderVerdict parse_jpeg_header(std::span<const uint8_t> bytes, bool complete, JpegHeader& out);
inline std::optional<JpegHeader> parse_jpeg_header(std::span<const uint8_t> bytes) {
  JpegHeader h;
  if (parse_jpeg_header(bytes, true, h) != HeaderVerdict::Ok) return std::nullopt;
  return h;
}
bool parse_huffman_tables(std::span<const uint8_t> payload, std::array<HuffmanTable, 8>& slots);

// The number of MCUs of the first scan.
uint64_t mcu_count(const JpegHeader& h);

// Decoder state just before an MCU, in a form that can resume on other bytes:
// the index of the next unread byte, the unused low bits of the byte before it,
// the DC predictors and the MCU counter.
struct DecoderCheckpoint {
  uint64_t byte_index = 0;
  uint8_t bits_left = 0;
  uint8_t current_bits = 0;  // the bits_left unused bits, right-aligned
  std::array<int32_t, 4> predictors{};
  uint64_t counter = 0;
};

class McuDecoder {
 public:
  McuDecoder(const JpegHeader& header, std::span<const uint8_t> data, uint64_t start_index,
             uint64_t total_mcus);
  // It points into itself (the coding of each block) and at the header,
  // which must outlive it: a decoder is made where it is used.
  McuDecoder(const McuDecoder&) = delete;
  McuDecoder& operator=(const McuDecoder&) = delete;
  // Resumes from a checkpoint on new bytes whose index 0 is the checkpoint's byte index.
  void restore(const DecoderCheckpoint& cp, std::span<const uint8_t> data);

  bool decode_mcu();
  // Decodes MCUs until the counter reaches min(target, total) as decode_mcu
  // does, but without keeping the DC predictors (they are left unspecified);
  // false at the first MCU that fails, with the decoder where decode_mcu
  // would leave it.
  bool run_to(uint64_t target);
  uint64_t counter() const { return counter_; }
  uint64_t total() const { return total_; }
  // The index just past the last byte any bit was taken from.
  uint64_t byte_index() const;
  DecoderCheckpoint checkpoint() const;
  // True when the last failure (or any fill) stopped at the end of the bytes
  // rather than at a marker: more bytes could change the outcome.
  bool hit_end() const { return hit_end_; }

 private:
  // What a block of a scan component is decoded with.
  struct BlockCoding {
    const HuffmanTable* dc = nullptr;
    const HuffmanTable* ac = nullptr;
    const uint32_t* block_chains = nullptr;
    const uint8_t* block_dc = nullptr;
    uint8_t predictor = 0;  // frame component index
    bool usable = false;    // both tables present
  };

  // Blocks of an MCU that follow one another with the same code tables
  // (the luminance blocks of a subsampled MCU, or the two chroma blocks):
  // whole sparse blocks of a segment are taken several at a time.
  struct Segment {
    const BlockCoding* coding = nullptr;
    const uint32_t* chains = nullptr;
    uint8_t blocks = 0;
  };

  void fill();
  void refill(uint64_t& acc, uint32_t& nbits);
  bool decode_symbol(const HuffmanTable& t, uint32_t& sym);
  bool receive(uint32_t s, uint32_t& bits);
  void consume(uint32_t n);
  void consume_all() { consume(nbits_); }
  void add_dc(uint32_t k, uint32_t s, uint32_t bits);
  template <bool KeepDc, bool Usable>
  bool decode_block(const BlockCoding& bc, uint64_t& acc, uint32_t& nbits);
  template <bool KeepDc>
  bool decode_dc(const BlockCoding& bc, uint64_t& acc, uint32_t& nbits);
  bool decode_ac(const HuffmanTable& ac, uint64_t& acc, uint32_t& nbits, uint32_t p);
  template <bool KeepDc>
  bool decode_one();
  bool walk_one(uint64_t& acc, uint32_t& nbits);

  const JpegHeader& h_;
  std::array<BlockCoding, 4> coding_{};
  std::array<const BlockCoding*, 64> order_{};  // the coding of each block of an MCU
  uint8_t block_count_ = 0;
  std::array<Segment, 4> segments_{};
  uint8_t segment_count_ = 0;
  bool all_usable_ = false;  // every block of an MCU has its tables
  uint64_t next_restart_ = 0;  // the next counter value a restart marker comes before
  const uint8_t* data_ = nullptr;
  uint64_t len_ = 0;
  uint64_t pos_ = 0;     // next byte to load
  uint64_t acc_ = 0;     // bits, most significant first
  uint32_t nbits_ = 0;   // valid bits in acc_
  uint64_t stuffed_ = 0; // per loaded byte (newest lowest): 1 when it was FF 00
  bool blocked_ = false; // a marker or the end stops loading
  bool hit_end_ = false;
  std::array<int32_t, 4> pred_{};
  uint64_t counter_ = 0;
  uint64_t total_ = 0;
};

// Bytes that are no part of a photo's entropy-coded data, whatever the
// Huffman walk makes of them: a sector (512 bytes at a 512-byte boundary,
// counted from the start of bytes) of zeros only, or of text (printable
// ASCII, tabs, line ends and padding zeros, at least 16 different values).
// Coded data has bytes of 0x80 or more in nearly every sector; where it has
// none (a flat area of the picture) it repeats a few values, control bytes
// among them.
// The first such sector at or after `from`, or bytes.size() when there is none.
uint64_t first_foreign_bytes(std::span<const uint8_t> bytes, uint64_t from);

// Decodes the first scan of a JPEG held in bytes and checks that FF D9
// follows its last MCU.  The decoding ends at the first foreign bytes.
JpegCompleteness jpeg_completeness(std::span<const uint8_t> bytes);

struct JpegScanCheck {
  JpegCompleteness completeness = JpegCompleteness::Undecided;
  bool first_scan_whole = false;  // every MCU of the first scan decoded
  // The first scan holds every component of the frame: no other scan
  // follows, so its last MCU must be followed by the end marker.
  bool only_scan = false;
};
// The same, telling also whether the first scan decoded to its last MCU
// (an Incomplete image may still be whole: more scans, or bytes before FF D9).
JpegScanCheck inspect_jpeg_scan(std::span<const uint8_t> bytes);
// The same for min(total - start, length) bytes at start of a source.
JpegCompleteness is_complete_jpeg_in(ExactSource& src, uint64_t start, uint64_t length);
JpegCompleteness is_complete_jpeg(const ByteReader& reader, uint64_t start, uint64_t length,
                                  uint64_t total);

}  // namespace kd
