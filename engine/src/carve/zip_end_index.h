// The end records of ZIP archives ("PK\5\6") found in a volume's bytes as
// they are read, and the ZIP carver's end decided from those records alone:
// a ZIP candidate whose end lies far ahead is decided as the scan reads on
// (or, past a carving worker's share of the volume, from the records the
// next share's worker finds), without holding up to 64 MiB of bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "carve/windowed_reader.h"

namespace kd {

// One "PK\5\6" signature and what the ZIP end finder reads around it.
struct ZipEndRecord {
  uint64_t at = 0;      // offset of the signature
  bool whole = false;   // its 22 bytes were there
  uint16_t entries = 0;
  uint32_t cd_size = 0;
  uint32_t cd_offset = 0;
  uint16_t comment = 0;
  // The zip64 locator 20 bytes before: 1 there, 0 not there, -1 not seen.
  int8_t locator = -1;
  uint64_t locator_record = 0;  // the zip64 record's offset from the archive start
  // "PK\1\2" at at - cd_size (where a central directory of cd_size bytes
  // ending at the signature begins): 1, 0, -1 not seen.
  int8_t dir_sig = -1;
};

inline constexpr uint64_t kZipEndRecordBytes = 22;

// Appends, in order, the records of the signatures that start in [from, to);
// bytes holds the volume's bytes from offset base on.
void find_zip_end_records(std::span<const uint8_t> bytes, uint64_t base, uint64_t from, uint64_t to,
                          std::vector<ZipEndRecord>& out);

// The ZIP end finder's answer over the window [start, start + window) when
// every byte of it can be read, from the records of its signatures.
enum class ZipEndVerdict : uint8_t { Found, Reject, Undecided, Unreadable };
struct ZipEndDecision {
  ZipEndVerdict verdict = ZipEndVerdict::Undecided;
  uint64_t length = 0;  // Found
};

// Walks the records in order of their offsets.  Feed every record with an
// offset in [next(), covered) and then covered; the answer is Undecided
// until the records decide or cover the window.  src answers the few bytes
// the records do not hold (a zip64 record, a central directory's signature).
class ZipEndProbe {
 public:
  ZipEndProbe(uint64_t start, uint64_t window) : start_(start), window_(window) {}
  uint64_t start() const { return start_; }
  uint64_t window_end() const { return start_ + window_; }
  // Where the records still needed begin.
  uint64_t next() const { return std::max(next_, start_ + 4); }
  const ZipEndDecision& decision() const { return d_; }
  bool decided() const { return d_.verdict != ZipEndVerdict::Undecided; }

  void feed(const ZipEndRecord& r, ExactSource& src);
  // Every signature before covered has been fed.
  void covered(uint64_t covered);
  // The answer found some other way (from the window's bytes).
  void set_decision(const ZipEndDecision& d) { d_ = d; }

 private:
  uint64_t start_;
  uint64_t window_;
  uint64_t next_ = 0;  // 0: start + 4
  ZipEndDecision d_;
};

}  // namespace kd
