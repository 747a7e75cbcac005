/*
 * Scans volume bytes for ZIP end-of-central-directory signatures, copies the fields around each
 * into a record, and then decides from such records where the archive that begins at a given
 * offset ends. The search tests positions in blocks, 32 at a time when the CPU has AVX2, and
 * leaves the tail to narrower loops. The probe expects records in ascending offset order and
 * ignores input once it has a verdict. A record that does not fit the archive leaves it undecided,
 * and reporting the window as covered turns that into a Reject.
 */
#include "carve/zip_end_index.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "carve/cpu_features.h"
#include "carve/format_bytes.h"

namespace kd {

using carve_bytes::le16;
using carve_bytes::le32;
using carve_bytes::le64;

namespace {

// The first end-of-central-directory signature (PK 05 06) at or after i and
// before end, where end + 3 <= size; end when there is none.  "PK" pairs
// sixteen (or thirty-two) positions at a time, then the two bytes after them.
size_t next_end_record(const uint8_t* d, size_t i, size_t end, size_t size) {
  const __m128i vp = _mm_set1_epi8('P');
  const __m128i vk = _mm_set1_epi8('K');
  // The second load starts one byte later, so a block touches d[i] to d[i + 16], which is 17
  // bytes.
  for (; i < end && i + 17 <= size; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vp), _mm_cmpeq_epi8(b, vk))));
    while (m) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(m));
      m &= m - 1;
      // Candidates come out lowest first, so the first one at or past end rules out the rest of
      // the block; for those below end, at + 3 is still inside the data.
      if (at >= end) return end;
      if (d[at + 2] == 5 && d[at + 3] == 6) return at;
    }
  }
  for (; i < end; ++i) {
    if (d[i] == 'P' && d[i + 1] == 'K' && d[i + 2] == 5 && d[i + 3] == 6) return i;
  }
  return end;
}

// The attribute enables AVX2 for this function alone, so it may run only after the CPU check.
// Fewer than 33 remaining bytes go to the 16-byte version.
__attribute__((target("avx2"))) size_t next_end_record_avx2(const uint8_t* d, size_t i, size_t end, size_t size) {
  const __m256i vp = _mm256_set1_epi8('P');
  const __m256i vk = _mm256_set1_epi8('K');
  for (; i < end && i + 33 <= size; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 1));
    unsigned m = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, vp), _mm256_cmpeq_epi8(b, vk))));
    while (m) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(m));
      m &= m - 1;
      if (at >= end) return end;
      if (d[at + 2] == 5 && d[at + 3] == 6) return at;
    }
  }
  return next_end_record(d, i, end, size);
}

}  // namespace

void find_zip_end_records(std::span<const uint8_t> bytes, uint64_t base, uint64_t from, uint64_t to,
                          std::vector<ZipEndRecord>& out) {
  const size_t size = bytes.size();
  if (size < 4 || to <= from || from >= base + size) return;
  const uint8_t* d = bytes.data();
  size_t i = from > base ? static_cast<size_t>(from - base) : 0;
  // The last usable start still has four bytes: with base 1000, size 100 and to 2000 this is
  // min(1000, 97) = 97, so the last position tested is 96.
  const size_t end = static_cast<size_t>(std::min<uint64_t>(to - base, size - 3));
  const auto add = [&](size_t k) {
    ZipEndRecord r;
    r.at = base + k;
    r.whole = k + kZipEndRecordBytes <= size;
    if (r.whole) {
      const auto b = bytes;
      r.entries = static_cast<uint16_t>(le16(b, k + 10));
      r.cd_size = static_cast<uint32_t>(le32(b, k + 12));
      r.cd_offset = static_cast<uint32_t>(le32(b, k + 16));
      r.comment = static_cast<uint16_t>(le16(b, k + 20));
      // Looked at only when the directory would begin inside bytes; otherwise dir_sig stays -1 and
      // the probe reads the signature itself. With k = 500 and cd_size = 120 the four bytes at 380
      // are compared.
      if (r.cd_size <= k && k - r.cd_size + 4 <= size) {
        r.dir_sig = std::memcmp(d + k - r.cd_size, "PK\x01\x02", 4) == 0 ? 1 : 0;
      }
    }
    if (k >= 20) {
      r.locator = std::memcmp(d + k - 20, "PK\x06\x07", 4) == 0 ? 1 : 0;
      if (r.locator) r.locator_record = le64(bytes, k - 20 + 8);
    }
    out.push_back(r);
  };
  if (i >= end) return;
  const auto next = cpu_has_avx2() ? next_end_record_avx2 : next_end_record;
  for (i = next(d, i, end, size); i < end; i = next(d, i + 1, end, size)) add(i);
}

// The ZIP end finder's walk (first end record, in order, whose central
// directory lies right before it), one record at a time.
void ZipEndProbe::feed(const ZipEndRecord& r, ExactSource& src) {
  if (decided()) return;
  // Records below next_ were already handled, so feeding one again changes nothing.
  const uint64_t first = std::max(start_ + 4, next_);
  if (r.at < first) return;
  next_ = r.at + 1;
  const uint64_t n = window_;
  const uint64_t q = r.at - start_;
  if (q + 4 > n) return;  // not looked at; the window's end decides
  // Tested before r.whole, so a record cut off by the window is a Reject, not Unreadable. In a
  // window of 5000, q = 4980 fits its signature (4984) but not its 22 bytes (5002).
  if (q + kZipEndRecordBytes > n) {
    d_ = {ZipEndVerdict::Reject, 0};
    return;
  }
  if (!r.whole) {
    d_ = {ZipEndVerdict::Unreadable, 0};
    return;
  }
  uint64_t cd_size = r.cd_size;
  uint64_t cd_offset = r.cd_offset;
  uint64_t dir_end = q;
  bool zip64 = false;
  // In ZIP, 0xFFFFFFFF in either field means the real value is in the zip64 record, which is
  // reached through the locator.
  if ((cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && q >= 20) {
    int locator = r.locator;
    uint64_t rec = r.locator_record;
    if (locator < 0) {
      const auto v = src.view(r.at - 20, 20);
      if (!v) {
        d_ = {ZipEndVerdict::Unreadable, 0};
        return;
      }
      locator = std::memcmp(v->data(), "PK\x06\x07", 4) == 0;
      rec = le64(*v, 8);
    }
    // With q >= 56 checked first, the subtraction cannot wrap, and neither can a huge rec, as it
    // could in rec + 56 <= q.
    if (locator == 1 && q >= 56 && rec <= q - 56) {
      const auto v = src.view(start_ + rec, 56);
      if (!v) {
        d_ = {ZipEndVerdict::Unreadable, 0};
        return;
      }
      if (std::memcmp(v->data(), "PK\x06\x06", 4) == 0) {
        cd_size = le64(*v, 40);
        cd_offset = le64(*v, 48);
        // A zip64 directory ends where the zip64 record begins, not at the end record.
        dir_end = rec;
        zip64 = true;
      }
    }
  }
  // The directory must end exactly at dir_end. With cd_offset 9950 and cd_size 50, q = 10000 fits;
  // a start one byte later gives q = 9999 and a gap of 49, so the record is passed over and the
  // walk goes on.
  if (cd_offset > dir_end || dir_end - cd_offset != cd_size) return;
  // An empty archive has no directory to check; any other needs at least one 46-byte directory
  // header.
  if (r.entries != 0 || cd_size != 0) {
    if (cd_size < 46) return;
    // dir_sig was taken at the end record's own cd_size, which does not locate a zip64 directory.
    int sig = zip64 ? -1 : r.dir_sig;
    if (sig < 0) {
      const auto v = src.view(start_ + cd_offset, 4);
      if (!v) {
        d_ = {ZipEndVerdict::Unreadable, 0};
        return;
      }
      sig = std::memcmp(v->data(), "PK\x01\x02", 4) == 0;
    }
    if (sig != 1) return;
  }
  const uint64_t len = q + kZipEndRecordBytes + r.comment;
  // A matching record whose comment runs past the window ends the walk with a Reject; later
  // records are not tried.
  d_ = len > n ? ZipEndDecision{ZipEndVerdict::Reject, 0} : ZipEndDecision{ZipEndVerdict::Found, len};
}

void ZipEndProbe::covered(uint64_t covered) {
  if (decided()) return;
  // A signature is looked at only with its four bytes inside the window.
  if (window_ < 4 || covered + 4 > start_ + window_) {
    d_ = {ZipEndVerdict::Reject, 0};
    return;
  }
  next_ = std::max(next_, covered);
}

}  // namespace kd
