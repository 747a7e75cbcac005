#include "carve/formats.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <immintrin.h>
#include <zlib.h>

#include "carve/cpu_features.h"
#include "carve/format_bytes.h"

namespace kd {

using carve_bytes::be16;
using carve_bytes::be32;
using carve_bytes::be64;
using carve_bytes::le16;
using carve_bytes::le32;
using carve_bytes::le64;

namespace {
bool pdf_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool pdf_digit(uint8_t c) { return c >= '0' && c <= '9'; }
}  // namespace

PdfEofTail pdf_eof_tail(std::span<const uint8_t> b, uint64_t e, bool complete) {
  constexpr uint64_t kSpaceBefore = 16;  // white space allowed before the update
  // The end of line, the white space, then "N G obj" at its longest: every
  // byte the answer may depend on (with fewer the answer could change as
  // more bytes are seen).
  static_assert(kPdfEofTailBytes == 2 + kSpaceBefore + 10 + 8 + 10 + 8 + 3);
  const uint64_t n = b.size();
  PdfEofTail t;
  if (!complete && n < e + kPdfEofTailBytes) {
    t.need_more = true;
    return t;
  }
  t.end = e;
  if (t.end < n && b[t.end] == '\r') ++t.end;
  if (t.end < n && b[t.end] == '\n') ++t.end;
  uint64_t i = t.end;
  while (i < n && i - t.end < kSpaceBefore && pdf_space(b[i])) ++i;
  if (i + 4 <= n && std::memcmp(b.data() + i, "xref", 4) == 0) {
    t.update_follows = true;
    return t;
  }
  // N G obj: two unsigned numbers of at most 10 digits, then "obj".
  const auto number = [&](uint64_t& at) {
    const uint64_t from = at;
    while (at < n && at - from < 10 && pdf_digit(b[at])) ++at;
    return at > from;
  };
  const auto spaces = [&](uint64_t& at) {
    const uint64_t from = at;
    while (at < n && at - from < 8 && pdf_space(b[at])) ++at;
    return at > from;
  };
  uint64_t j = i;
  if (number(j) && spaces(j) && number(j) && spaces(j) && j + 3 <= n &&
      std::memcmp(b.data() + j, "obj", 3) == 0) {
    t.update_follows = true;
  }
  return t;
}

namespace {

// Out of bytes: final when the window is whole, otherwise more may decide.
inline EndScan short_of(bool complete) {
  return complete ? EndScan::reject() : EndScan::need_more();
}

constexpr uint64_t k64M = 67'108'864;

bool is_alnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ---------------------------------------------------------------- windows

EndScan scan_png(std::span<const uint8_t> b, bool complete) {
  const uint64_t n = b.size();
  uint64_t pos = 8;
  for (;;) {
    if (pos + 12 > n) return short_of(complete);
    const uint64_t len = be32(b, pos);
    const uint64_t next = pos + 12 + len;
    if (next > n) return short_of(complete);
    if (len == 0 && std::memcmp(b.data() + pos + 4, "IEND", 4) == 0) return EndScan::found(next);
    pos = next;
  }
}

// Skips GIF data sub-blocks from pos; false with the verdict when they do not fit.
bool gif_sub_blocks(std::span<const uint8_t> b, uint64_t& pos, bool complete, EndScan& out) {
  const uint64_t n = b.size();
  for (;;) {
    if (pos >= n) {
      out = short_of(complete);
      return false;
    }
    const uint8_t s = b[pos];
    pos += 1;
    if (s == 0) return true;
    pos += s;
    if (pos > n) {
      out = short_of(complete);
      return false;
    }
  }
}

EndScan scan_gif(std::span<const uint8_t> b, bool complete) {
  const uint64_t n = b.size();
  if (n < 13) return short_of(complete);
  uint64_t pos = 13;
  const uint8_t f = b[10];
  if (f & 0x80) pos += 3ull << ((f & 7) + 1);
  EndScan out;
  for (;;) {
    if (pos >= n) return short_of(complete);
    const uint8_t c = b[pos];
    if (c == 0x21) {
      pos += 2;
      if (pos > n) return short_of(complete);
      if (!gif_sub_blocks(b, pos, complete, out)) return out;
    } else if (c == 0x2C) {
      if (pos + 10 > n) return short_of(complete);
      const uint8_t g = b[pos + 9];
      pos += 10;
      if (g & 0x80) pos += 3ull << ((g & 7) + 1);
      pos += 1;
      if (!gif_sub_blocks(b, pos, complete, out)) return out;
    } else if (c == 0x3B) {
      return EndScan::found(pos + 1);
    } else {
      return EndScan::reject();
    }
  }
}

// A BMP is carved only when its whole header is that of a real bitmap: the
// two-byte signature alone matches far too much data.
EndScan scan_bmp(std::span<const uint8_t> b, bool complete) {
  const uint64_t n = b.size();
  if (n < 30) return short_of(complete);
  const uint64_t size = le32(b, 2);
  if (size < 26) return EndScan::reject();
  if (le32(b, 6) != 0) return EndScan::reject();  // reserved
  const uint64_t pixel_offset = le32(b, 10);
  const uint32_t header_size = le32(b, 14);
  int64_t width = 0;
  int64_t height = 0;
  uint32_t planes = 0;
  uint32_t bpp = 0;
  uint32_t compression = 0;
  if (header_size == 12) {
    width = le16(b, 18);
    height = le16(b, 20);
    planes = le16(b, 22);
    bpp = le16(b, 24);
  } else if (header_size == 40 || header_size == 52 || header_size == 56 || header_size == 64 ||
             header_size == 108 || header_size == 124) {
    if (n < 34) return short_of(complete);
    width = static_cast<int32_t>(le32(b, 18));
    height = static_cast<int32_t>(le32(b, 22));
    planes = le16(b, 26);
    bpp = le16(b, 28);
    compression = le32(b, 30);
  } else {
    return EndScan::reject();
  }
  if (planes != 1) return EndScan::reject();
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return EndScan::reject();
  }
  if (width <= 0 || height == 0 || width > 65'535) return EndScan::reject();
  const uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);
  if (rows > 65'535) return EndScan::reject();
  if (pixel_offset < 14 + header_size || pixel_offset >= size) return EndScan::reject();
  const uint64_t row_bytes = ((static_cast<uint64_t>(width) * bpp + 31) / 32) * 4;
  const uint64_t image = row_bytes * rows;
  const uint64_t data = size - pixel_offset;
  if (compression == 0 || compression == 3 || compression == 6) {
    // Uncompressed rows: the pixels must fit, with little slack after them.
    if (data < image || data - image > 65'536) return EndScan::reject();
  } else if (compression == 1 || compression == 2) {
    if (bpp != (compression == 1 ? 8u : 4u)) return EndScan::reject();
    if (data > 2 * image + 65'536) return EndScan::reject();
  } else {
    return EndScan::reject();
  }
  return EndScan::found(size);
}

// Bytes per value of a TIFF field type; 0 for types not known.
uint64_t tiff_type_size(uint64_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

template <bool Little>
struct TiffReader {
  std::span<const uint8_t> b;
  uint64_t u16(uint64_t p) const { return Little ? le16(b, p) : be16(b, p); }
  uint64_t u32(uint64_t p) const { return Little ? le32(b, p) : be32(b, p); }
};

template <bool Little>
EndScan walk_tiff_ifds(std::span<const uint8_t> b, bool complete) {
  const TiffReader<Little> r{b};
  const uint64_t n = b.size();
  if (n < 10) return short_of(complete);
  uint64_t end = 8;
  uint64_t strips = 0;
  uint64_t dir = r.u32(4);
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> counts;
  for (int d = 0; dir != 0 && d < 32; ++d) {
    if (dir + 2 > n) return short_of(complete);
    const uint64_t entries = r.u16(dir);
    const uint64_t next_ptr = dir + 2 + 12 * entries;
    if (next_ptr + 4 > n) return short_of(complete);
    end = std::max(end, next_ptr + 4);
    offsets.clear();
    counts.clear();
    for (uint64_t e = 0; e < entries; ++e) {
      const uint64_t at = dir + 2 + 12 * e;
      const uint64_t tag = r.u16(at);
      if (tag != 273 && tag != 279 && tag != 324 && tag != 325) {
        // Values kept outside the directory belong to the file too (bit
        // depths, resolutions, colour maps are often written after the strips).
        const uint64_t unit = tiff_type_size(r.u16(at + 2));
        const uint64_t size = unit * r.u32(at + 4);
        if (unit != 0 && size > 4) {
          const uint64_t values = r.u32(at + 8);
          if (values + size <= n) {
            end = std::max(end, values + size);
          } else if (!complete) {
            return EndScan::need_more();
          }
        }
        continue;
      }
      const uint64_t type = r.u16(at + 2);
      const uint64_t count = r.u32(at + 4);
      if (type != 3 && type != 4) return EndScan::reject();
      const uint64_t width = type == 3 ? 2 : 4;
      if (count > 4096) return EndScan::reject();
      const uint64_t size = width * count;
      uint64_t values = at + 8;
      if (size >= 5) {
        values = r.u32(at + 8);
        end = std::max(end, values + size);
      }
      if (values + size > n) return short_of(complete);
      std::vector<uint64_t>& list = (tag == 273 || tag == 324) ? offsets : counts;
      list.clear();
      for (uint64_t k = 0; k < count; ++k) {
        list.push_back(type == 3 ? r.u16(values + 2 * k) : r.u32(values + 4 * k));
      }
    }
    if (offsets.size() != counts.size()) return EndScan::reject();
    for (size_t k = 0; k < offsets.size(); ++k) {
      end = std::max(end, offsets[k] + counts[k]);
      if (counts[k] != 0) ++strips;
    }
    if (end > n) return short_of(complete);
    dir = r.u32(next_ptr);
  }
  if (end >= 9 && strips >= 1) return EndScan::found(end);
  return EndScan::reject();
}

EndScan scan_riff(std::span<const uint8_t> b, bool complete, const char* form, uint64_t min) {
  if (b.size() < 12) return short_of(complete);
  if (std::memcmp(b.data() + 8, form, 4) != 0) return EndScan::reject();
  const uint64_t s = le32(b, 4);
  if (s < min) return EndScan::reject();
  return EndScan::found(s + 8);
}

// A RIFF size is taken as it stands up to this length.  A larger one must
// also begin as its form does: "RIFF" and a form type alone also match text
// that names the format (a file-type database) and code that holds the chunk
// names as constants, whose "size" of dots or instructions then claims
// hundreds of MiB, and every file inside such a carve goes unseen.
constexpr uint64_t kRiffTakenAsItStands = 16ull << 20;

// An AVI begins with its header list: RIFF size "AVI " then "LIST", the
// list's size and "hdrl", the list inside the RIFF size.
EndScan scan_avi(std::span<const uint8_t> b, bool complete) {
  const EndScan riff = scan_riff(b, complete, "AVI ", 4);
  if (riff.verdict != EndVerdict::Found || riff.length <= kRiffTakenAsItStands) return riff;
  if (b.size() < 24) return short_of(complete);
  const uint64_t list = le32(b, 16);
  if (std::memcmp(b.data() + 12, "LIST", 4) != 0 || std::memcmp(b.data() + 20, "hdrl", 4) != 0 || list < 4 ||
      12 + 8 + list > riff.length) {
    return EndScan::reject();
  }
  return riff;
}

// A WebP's first chunk is its image ("VP8 ", "VP8L") or the extended header
// ("VP8X"), inside the RIFF size.
EndScan scan_webp(std::span<const uint8_t> b, bool complete) {
  const EndScan riff = scan_riff(b, complete, "WEBP", 12);
  if (riff.verdict != EndVerdict::Found || riff.length <= kRiffTakenAsItStands) return riff;
  if (b.size() < 30) return short_of(complete);
  const uint64_t chunk = le32(b, 16);
  if (12 + 8 + chunk > riff.length) return EndScan::reject();
  // Each first chunk begins in its own way: a VP8 key frame with its start
  // code after the three-byte frame tag, a lossless stream with its
  // signature byte, an extended header of ten bytes.
  const uint8_t* d = b.data();
  const bool vp8 = std::memcmp(d + 12, "VP8 ", 4) == 0 && (d[20] & 1) == 0 && d[23] == 0x9D && d[24] == 0x01 &&
                   d[25] == 0x2A;
  const bool lossless = std::memcmp(d + 12, "VP8L", 4) == 0 && d[20] == 0x2F;
  const bool extended = std::memcmp(d + 12, "VP8X", 4) == 0 && chunk == 10;
  if (!vp8 && !lossless && !extended) return EndScan::reject();
  return riff;
}

// A WAVE's first chunk has a four-letter id and lies inside the RIFF size;
// the format chunk is small (16 to 40 bytes in practice).
EndScan scan_wav(std::span<const uint8_t> b, bool complete) {
  const EndScan riff = scan_riff(b, complete, "WAVE", 4);
  if (riff.verdict != EndVerdict::Found || riff.length <= kRiffTakenAsItStands) return riff;
  if (b.size() < 20) return short_of(complete);
  const uint64_t chunk = le32(b, 16);
  for (size_t k = 12; k < 16; ++k) {
    if (b[k] < 0x20 || b[k] > 0x7E) return EndScan::reject();
  }
  if (12 + 8 + chunk > riff.length) return EndScan::reject();
  if (std::memcmp(b.data() + 12, "fmt ", 4) == 0 && (chunk < 14 || chunk > 1024)) return EndScan::reject();
  return riff;
}

EndScan scan_aiff(std::span<const uint8_t> b, bool complete) {
  if (b.size() < 12) return short_of(complete);
  if (std::memcmp(b.data() + 8, "AIF", 3) != 0 || (b[11] != 'F' && b[11] != 'C')) {
    return EndScan::reject();
  }
  const uint64_t s = be32(b, 4);
  if (s < 4) return EndScan::reject();
  // A large form must also begin with a chunk inside it (as a large RIFF must).
  if (s + 8 > kRiffTakenAsItStands) {
    if (b.size() < 20) return short_of(complete);
    for (size_t k = 12; k < 16; ++k) {
      if (b[k] < 0x20 || b[k] > 0x7E) return EndScan::reject();
    }
    if (12 + 8 + be32(b, 16) > s + 8) return EndScan::reject();
  }
  return EndScan::found(s + 8);
}

// A PDF ends at its "%%EOF" and the end of line after it.  It continues past
// a "%%EOF" only where an incremental update follows (or the second part of
// a linearized file), and never over the next "%PDF-" header: what lies after
// the file's last "%%EOF" belongs to other files.
EndScan scan_pdf(std::span<const uint8_t> b, bool complete) {
  const uint64_t n = b.size();
  uint64_t last_end = 0;
  const uint8_t* base = b.data();
  uint64_t i = 5;  // past our own header
  while (i < n) {
    const void* hit = std::memchr(base + i, '%', static_cast<size_t>(n - i));
    if (!hit) break;
    const uint64_t p = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - base);
    if (p + 5 > n) {
      // A marker may be cut by the end of the bytes seen.
      if (!complete) return EndScan::need_more();
      break;
    }
    if (std::memcmp(base + p, "%%EOF", 5) == 0) {
      const PdfEofTail t = pdf_eof_tail(b, p + 5, complete);
      if (t.need_more) return EndScan::need_more();
      if (!t.update_follows) return t.end >= 11 ? EndScan::found(t.end) : EndScan::reject();
      last_end = t.end;
      i = t.end;
      continue;
    }
    if (std::memcmp(base + p, "%PDF-", 5) == 0) {
      return last_end >= 11 ? EndScan::found(last_end) : EndScan::reject();
    }
    i = p + 1;
  }
  if (!complete) return EndScan::need_more();
  return last_end >= 11 ? EndScan::found(last_end) : EndScan::reject();
}

// A ZIP ends at the first end-of-central-directory record whose central
// directory lies just before it (so a following archive is never swallowed).
EndScan scan_zip(std::span<const uint8_t> b, bool complete) {
  const uint64_t n = b.size();
  const uint8_t* base = b.data();
  uint64_t i = 4;
  while (i + 4 <= n) {
    const void* hit = std::memchr(base + i, 'P', static_cast<size_t>(n - i));
    if (!hit) break;
    const uint64_t p = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - base);
    i = p + 1;
    if (p + 4 > n) break;
    if (base[p + 1] != 'K' || base[p + 2] != 5 || base[p + 3] != 6) continue;
    if (p + 22 > n) return short_of(complete);
    uint64_t cd_size = le32(b, p + 12);
    uint64_t cd_offset = le32(b, p + 16);
    const uint64_t entries = le16(b, p + 10);
    uint64_t dir_end = p;
    if ((cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && p >= 20 &&
        std::memcmp(base + p - 20, "PK\x06\x07", 4) == 0) {
      const uint64_t rec = le64(b, p - 20 + 8);
      // The record's offset comes from the volume: checked without wrapping.
      if (p >= 56 && rec <= p - 56 && std::memcmp(base + rec, "PK\x06\x06", 4) == 0) {
        cd_size = le64(b, rec + 40);
        cd_offset = le64(b, rec + 48);
        dir_end = rec;
      }
    }
    if (cd_offset > dir_end || dir_end - cd_offset != cd_size) continue;
    if (entries != 0 || cd_size != 0) {
      if (cd_size < 46 || std::memcmp(base + cd_offset, "PK\x01\x02", 4) != 0) continue;
    }
    const uint64_t len = p + 22 + le16(b, p + 20);
    if (len > n) return short_of(complete);
    return EndScan::found(len);
  }
  return short_of(complete);
}

EndScan scan_sqlite(std::span<const uint8_t> b, bool complete) {
  if (b.size() < 100) return short_of(complete);
  uint64_t page = be16(b, 16);
  if (page == 1) page = 65'536;
  if (page < 512 || (page & (page - 1)) != 0) return EndScan::reject();
  // The file format versions (legacy or write-ahead log) and the payload
  // fractions, which every database has as 64, 32 and 32.
  if (b[18] < 1 || b[18] > 2 || b[19] < 1 || b[19] > 2 || b[21] != 64 || b[22] != 32 || b[23] != 32) {
    return EndScan::reject();
  }
  const uint64_t pages = be32(b, 28);
  if (pages == 0) return EndScan::reject();
  return EndScan::found(page * pages);
}

// A 7z archive's start header: version 0.x, and the CRC-32 of the next
// header's offset, size and CRC (bytes 12 to 31) at byte 8.
EndScan scan_7z(std::span<const uint8_t> b, bool complete) {
  if (b.size() < 32) return short_of(complete);
  if (b[6] != 0 || le32(b, 8) != crc32(0L, b.data() + 12, 20)) return EndScan::reject();
  const uint64_t off = le64(b, 12);
  const uint64_t size = le64(b, 20);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  if (off > max - 32 || size > max - 32 - off) return EndScan::reject();
  return EndScan::found(32 + off + size);
}

// A cabinet's header: its reserved fields zero, format version 1, at least
// one folder, and the first file entry inside the cabinet.
EndScan scan_cab(std::span<const uint8_t> b, bool complete) {
  if (b.size() < 30) return short_of(complete);
  if (le32(b, 4) != 0 || le32(b, 12) != 0 || le32(b, 20) != 0 || b[25] != 1 || le16(b, 26) == 0) {
    return EndScan::reject();
  }
  const uint64_t s = le32(b, 8);
  const uint64_t first_file = le32(b, 16);
  if (s < 36 || first_file < 36 || first_file >= s) return EndScan::reject();
  return EndScan::found(s);
}

// An icon family: "icns", its length, then elements (a four-character type
// and the element's length, eight or more, header included) that fill it
// exactly.  The length field alone is not enough: "icns" is also a word in
// text and code, and the four characters after it read as hundreds of MiB.
bool icns_type_ok(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.begin() + 4, [](uint8_t c) { return is_alnum(c) || c == ' '; });
}

std::optional<uint64_t> measure_icns(ExactSource& src, uint64_t s) {
  const uint64_t t = src.total();
  auto head = src.view(s, 8);
  if (!head) return std::nullopt;
  const uint64_t length = be32(*head, 4);
  if (length < 16 || length > t - s) return std::nullopt;
  uint64_t p = 8;
  for (int k = 0; k < 4096 && p < length; ++k) {
    if (p + 8 > length) return std::nullopt;
    auto e = src.view(s + p, 8);
    if (!e || !icns_type_ok(*e)) return std::nullopt;
    const uint64_t n = be32(*e, 4);
    if (n < 8 || n > length - p) return std::nullopt;
    p += n;
  }
  if (p != length) return std::nullopt;
  return length;
}

// ---------------------------------------------------------------- device walks

bool box_type_ok(uint8_t c) { return is_alnum(c) || c == ' '; }

std::optional<uint64_t> walk_iso_boxes(ExactSource& src, uint64_t s, bool heic) {
  const uint64_t t = src.total();
  auto brand = src.view(s + 8, 4);
  if (!brand) return std::nullopt;
  const std::string_view b(reinterpret_cast<const char*>(brand->data()), 4);
  const bool heif = b == "mif1" || b == "msf1" || b == "heic" || b == "heix";
  if (heif != heic) return std::nullopt;
  if (s + 8 > t) return std::nullopt;
  const uint32_t key = heic ? 0x6D657461u : 0x6D6F6F76u;  // meta / moov
  uint64_t p = s;
  uint64_t boxes = 0;
  bool key_seen = false;
  for (;;) {
    auto h = src.view(p, 8);
    if (!h) break;
    const auto& hb = *h;
    if (!box_type_ok(hb[4]) || !box_type_ok(hb[5]) || !box_type_ok(hb[6]) || !box_type_ok(hb[7])) {
      break;
    }
    const uint32_t type = static_cast<uint32_t>(be32(hb, 4));
    if (boxes == 0 && type != 0x66747970u) return std::nullopt;  // ftyp
    uint64_t size = be32(hb, 0);
    // The file type box: major brand, version, then whole compatible brands.
    if (boxes == 0 && (size < 16 || size > 4096 || size % 4 != 0)) return std::nullopt;
    if (size == 1) {
      auto big = src.view(p + 8, 8);
      if (!big) return std::nullopt;
      size = be64(*big, 0);
      if (size < 8) {
        if (boxes == 0) return std::nullopt;
        break;
      }
    } else if (size == 0) {
      return std::nullopt;
    } else if (size < 8) {
      if (boxes == 0) return std::nullopt;
      break;
    }
    if (p > std::numeric_limits<uint64_t>::max() - size) return std::nullopt;
    const uint64_t next = p + size;
    if (next > t) break;
    if (type == key) key_seen = true;
    ++boxes;
    p = next;
    if (p + 8 > t) break;
  }
  if (boxes >= 2 && key_seen) return p - s;
  return std::nullopt;
}

struct Vint {
  uint64_t value = 0;
  uint64_t length = 0;
  bool unknown = false;
};

std::optional<Vint> read_ebml_vint(ExactSource& src, uint64_t p) {
  auto first = src.view(p, 1);
  if (!first) return std::nullopt;
  const uint8_t b = (*first)[0];
  if (b == 0) return std::nullopt;
  uint64_t len = 1;
  while (!(b & (0x80 >> (len - 1)))) ++len;
  auto all = src.view(p, len);
  if (!all) return std::nullopt;
  Vint v;
  v.length = len;
  uint64_t value = len == 8 ? 0 : (b & ((0x80u >> (len - 1)) - 1));
  for (uint64_t k = 1; k < len; ++k) value = (value << 8) | (*all)[k];
  v.value = value;
  const uint64_t bits = 7 * len;
  const uint64_t ones = bits >= 64 ? ~0ull : ((1ull << bits) - 1);
  v.unknown = value == ones;
  return v;
}

// A Matroska (or WebM) file: the EBML header, which names the document
// type, then the Segment, whose size is the rest of the file.  The element
// IDs alone also lie in the tables of programs that read the format.
std::optional<uint64_t> measure_mkv(ExactSource& src, uint64_t s) {
  auto hdr = read_ebml_vint(src, s + 4);
  if (!hdr || hdr->unknown) return std::nullopt;
  constexpr uint64_t kLargestHeader = 4096;  // a few short elements in practice
  if (hdr->value > kLargestHeader) return std::nullopt;
  {
    auto body = src.view(s + 4 + hdr->length, hdr->value);
    if (!body) return std::nullopt;
    const std::string_view b(reinterpret_cast<const char*>(body->data()), body->size());
    using namespace std::string_view_literals;
    // DocType (42 82), its size, then the name.
    const bool named = b.find("\x42\x82\x88matroska"sv) != std::string_view::npos ||
                       b.find("\x42\x82\x84webm"sv) != std::string_view::npos;
    if (!named) return std::nullopt;
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t seg = s + 4 + hdr->length + hdr->value;
  auto id = src.view(seg, 4);
  if (!id) return std::nullopt;
  if (be32(*id, 0) != 0x18538067u) return std::nullopt;
  auto size = read_ebml_vint(src, seg + 4);
  if (!size || size->unknown) return std::nullopt;
  const uint64_t rel = seg + 4 - s;
  if (size->value > max - rel - size->length) return std::nullopt;
  return rel + size->length + size->value;
}

constexpr uint16_t kMpeg1L3Rates[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr uint16_t kMpeg2L3Rates[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr uint32_t kSampleRates[3][3] = {
    {44100, 48000, 32000},  // MPEG-1
    {22050, 24000, 16000},  // MPEG-2
    {11025, 12000, 8000},   // MPEG-2.5
};

// The length of the MPEG audio Layer III frame whose header is h, or 0.
uint64_t mp3_frame_length(std::span<const uint8_t> h) {
  if (h[0] != 0xFF || h[1] < 0xE0) return 0;
  const uint32_t layer = (h[1] >> 1) & 3;
  const uint32_t version = (h[1] >> 3) & 3;
  const uint32_t rate_index = h[2] >> 4;
  const uint32_t sr_index = (h[2] >> 2) & 3;
  if (layer != 1 || version == 1 || rate_index < 1 || rate_index > 14 || sr_index == 3) return 0;
  const uint32_t padding = (h[2] >> 1) & 1;
  if (version == 3) {
    return static_cast<uint64_t>(kMpeg1L3Rates[rate_index]) * 144'000 / kSampleRates[0][sr_index] +
           padding;
  }
  const uint32_t row = version == 2 ? 1 : 2;
  return static_cast<uint64_t>(kMpeg2L3Rates[rate_index]) * 72'000 / kSampleRates[row][sr_index] +
         padding;
}

std::optional<uint64_t> walk_mpeg_audio_frames(ExactSource& src, uint64_t s, bool id3) {
  const uint64_t t = src.total();
  uint64_t p = s;
  if (id3) {
    auto tag = src.view(s, 10);
    if (!tag) return std::nullopt;
    const auto& b = *tag;
    if (b[0] != 'I' || b[1] != 'D' || b[2] != '3') return std::nullopt;
    const uint64_t size = (static_cast<uint64_t>(b[6] & 0x7F) << 21) |
                          (static_cast<uint64_t>(b[7] & 0x7F) << 14) |
                          (static_cast<uint64_t>(b[8] & 0x7F) << 7) | (b[9] & 0x7F);
    p = s + 10 + size + ((b[5] & 0x10) ? 10 : 0);
  }
  if (p + 4 > t) return std::nullopt;
  uint64_t frames = 0;
  for (;;) {
    auto h = src.view(p, 4);
    if (!h) break;
    const uint64_t len = mp3_frame_length(*h);
    if (len == 0) break;
    p += len;
    ++frames;
    if (!(p + 4 <= t && frames < 1'000'000)) break;
  }
  if (frames < 8 || p > t) return std::nullopt;
  if (p + 128 <= t) {
    auto tag = src.view(p, 3);
    if (tag && (*tag)[0] == 'T' && (*tag)[1] == 'A' && (*tag)[2] == 'G') p += 128;
  }
  return p - s;
}

// A RAR 4 block's header check sum: the low 16 bits of the CRC-32 of the
// header from its type byte on.  Old archivers summed a file header only up
// to the end of its name (without the salt and the extended times after it).
bool rar4_header_sum_matches(std::span<const uint8_t> h) {
  const uint64_t stored = le16(h, 0);
  const auto sum = [&](uint64_t end) {
    return (crc32(0L, h.data() + 2, static_cast<uInt>(end - 2)) & 0xFFFF) == stored;
  };
  if (sum(h.size())) return true;
  if (h[2] != 0x74 || h.size() < 32) return false;
  const uint64_t name_end = 32 + ((le16(h, 3) & 0x100) ? 8 : 0) + le16(h, 26);
  return name_end < h.size() && sum(name_end);
}

// A RAR 4 archive: the marker, the archive header, then blocks up to the end
// of archive.  Every header must carry its check sum: the seven bytes of the
// marker also lie in programs and file-type databases, and a walk over the
// bytes after them can follow "sizes" for gigabytes (every file inside such
// a carve would go unseen).
std::optional<uint64_t> measure_rar4(ExactSource& src, uint64_t s) {
  const uint64_t t = src.total();
  uint64_t p = s + 7;
  for (int k = 0; k < 1'000'000; ++k) {
    auto fixed = src.view(p, 7);
    if (!fixed) return std::nullopt;
    const uint8_t type = (*fixed)[2];
    const uint64_t flags = le16(*fixed, 3);
    const uint64_t size = le16(*fixed, 5);
    if (size < 7) return std::nullopt;
    // The archive header comes first; the other blocks are of the known types.
    if (k == 0 ? type != 0x73 : (type < 0x73 || type > 0x7B)) return std::nullopt;
    auto h = src.view(p, size);
    if (!h || !rar4_header_sum_matches(*h)) return std::nullopt;
    uint64_t added = 0;
    if (flags & 0x8000) {
      if (size < 11) return std::nullopt;
      added = le32(*h, 7);
      // A file of 4 GiB or more keeps the high half of its packed size after the attributes.
      if ((type == 0x74 || type == 0x7A) && (flags & 0x100)) {
        if (size < 40) return std::nullopt;
        added |= le32(*h, 32) << 32;
      }
    }
    if (added > t - p || size > t - p - added) return std::nullopt;  // p < t: no wrap
    const uint64_t next = p + size + added;
    if (type == 0x7B) return next - s;
    p = next;
  }
  return std::nullopt;
}

std::optional<uint64_t> read_rar_vint(ExactSource& src, uint64_t& p) {
  uint64_t v = 0;
  for (int k = 0; k < 10; ++k) {
    auto b = src.view(p, 1);
    if (!b) return std::nullopt;
    const uint8_t c = (*b)[0];
    p += 1;
    v |= static_cast<uint64_t>(c & 0x7F) << (7 * k);
    if (!(c & 0x80)) return v;
  }
  return std::nullopt;
}

// A RAR 5 archive: the signature, the main archive header, then headers up
// to the end of archive, each with the CRC-32 of its bytes from its size on
// (checked for the reason RAR 4's sums are).  A header is at most 2 MiB; the
// ones after an encryption header are encrypted, and the walk cannot follow
// them.
std::optional<uint64_t> measure_rar5(ExactSource& src, uint64_t s) {
  const uint64_t t = src.total();
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kLargestHeader = 2ull << 20;
  uint64_t p = s + 8;
  for (int k = 0; k < 1'000'000; ++k) {
    auto crc = src.view(p, 4);
    if (!crc) return std::nullopt;
    const uint64_t stored = le32(*crc, 0);
    uint64_t q = p + 4;
    auto header_size = read_rar_vint(src, q);
    if (!header_size || *header_size == 0 || *header_size > kLargestHeader) return std::nullopt;
    const uint64_t fields = q;
    auto type = read_rar_vint(src, q);
    if (!type) return std::nullopt;
    if (k == 0 ? *type != 1 : (*type < 1 || *type > 5 || *type == 4)) return std::nullopt;
    auto flags = read_rar_vint(src, q);
    if (!flags) return std::nullopt;
    if (*flags & 1) {
      if (!read_rar_vint(src, q)) return std::nullopt;
    }
    uint64_t data = 0;
    if (*flags & 2) {
      auto d = read_rar_vint(src, q);
      if (!d) return std::nullopt;
      data = *d;
    }
    if (q > fields + *header_size) return std::nullopt;  // the fields read lie inside the header
    auto summed = src.view(p + 4, fields + *header_size - (p + 4));
    if (!summed || crc32(0L, summed->data(), static_cast<uInt>(summed->size())) != stored) return std::nullopt;
    if (data > max - fields - *header_size) return std::nullopt;
    const uint64_t next = fields + *header_size + data;
    if (next > t) return std::nullopt;
    if (*type == 5) return next - s;
    p = next;
  }
  return std::nullopt;
}

uint8_t flac_crc8(std::span<const uint8_t> b) {
  uint8_t crc = 0;
  for (uint8_t c : b) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// The length of the FLAC frame at the start of b: the first position after
// the header where the frame's CRC-16 (polynomial 8005) checks.
std::optional<uint64_t> flac_frame_end(std::span<const uint8_t> b, uint64_t header_len) {
  uint16_t crc = 0;
  for (uint64_t k = 0; k < b.size(); ++k) {
    crc ^= static_cast<uint16_t>(b[k]) << 8;
    for (int j = 0; j < 8; ++j) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    if (crc == 0 && k + 1 >= header_len + 3) return k + 1;
  }
  return std::nullopt;
}

struct FlacFrame {
  uint64_t block_size = 0;
  uint64_t header_len = 0;
};

std::optional<FlacFrame> check_flac_frame_header(std::span<const uint8_t> h) {
  if (h.size() < 6 || h[0] != 0xFF || (h[1] != 0xF8 && h[1] != 0xF9)) return std::nullopt;
  if ((h[3] >> 4) >= 11 || ((h[3] >> 1) & 7) == 3 || (h[3] & 1)) return std::nullopt;
  const uint8_t first = h[4];
  uint64_t coded = 0;
  if (!(first & 0x80)) coded = 1;
  else if ((first & 0xE0) == 0xC0) coded = 2;
  else if ((first & 0xF0) == 0xE0) coded = 3;
  else if ((first & 0xF8) == 0xF0) coded = 4;
  else if ((first & 0xFC) == 0xF8) coded = 5;
  else if ((first & 0xFE) == 0xFC) coded = 6;
  else if (first == 0xFE) coded = 7;
  else return std::nullopt;
  uint64_t p = 4 + coded;
  const uint32_t bs = h[2] >> 4;
  uint64_t block = 0;
  if (bs == 0) return std::nullopt;
  if (bs == 1) {
    block = 192;
  } else if (bs <= 5) {
    block = 576ull << (bs - 2);
  } else if (bs == 6) {
    if (p + 1 > h.size()) return std::nullopt;
    block = static_cast<uint64_t>(h[p]) + 1;
    p += 1;
  } else if (bs == 7) {
    if (p + 2 > h.size()) return std::nullopt;
    block = be16(h, p) + 1;
    p += 2;
  } else {
    block = 256ull << (bs - 8);
  }
  const uint32_t sr = h[2] & 0x0F;
  if (sr == 12) p += 1;
  else if (sr == 13 || sr == 14) p += 2;
  else if (sr == 15) return std::nullopt;
  if (p + 1 > h.size()) return std::nullopt;
  if (h[p] != flac_crc8(h.subspan(0, static_cast<size_t>(p)))) return std::nullopt;
  return FlacFrame{block, p + 1};
}

std::optional<uint64_t> measure_flac(ExactSource& src, uint64_t s) {
  const uint64_t t = src.total();
  auto head = src.view(s, 42);
  if (!head) return std::nullopt;
  const auto& h = *head;
  if (std::memcmp(h.data(), "fLaC", 4) != 0) return std::nullopt;
  if ((h[4] & 0x7F) != 0) return std::nullopt;
  if (((static_cast<uint64_t>(h[5]) << 16) | (h[6] << 8) | h[7]) != 34) return std::nullopt;
  const uint64_t max_frame = (static_cast<uint64_t>(h[15]) << 16) | (h[16] << 8) | h[17];
  if (max_frame == 0) return std::nullopt;
  const uint64_t total_samples = (static_cast<uint64_t>(h[21] & 0x0F) << 32) | be32(h, 22);
  // Audio frames follow the last metadata block.  Encoders write more blocks
  // after the stream information (seek table, comments, padding); a walk
  // that expected frames right after it would never carve their files.
  uint64_t p = s + 4;
  bool last = false;
  for (int k = 0; k < 1024 && !last; ++k) {
    auto bh = src.view(p, 4);
    if (!bh) return std::nullopt;
    last = ((*bh)[0] & 0x80) != 0;
    p += 4 + ((static_cast<uint64_t>((*bh)[1]) << 16) | ((*bh)[2] << 8) | (*bh)[3]);
    if (p > t) return std::nullopt;
  }
  if (!last) return std::nullopt;
  uint64_t frames = 0;
  uint64_t samples = 0;
  uint64_t end = 0;
  while (p <= t) {
    auto got = src.view(p, std::min(t - p, max_frame + 64));
    if (!got) return std::nullopt;
    const auto bytes = *got;
    auto fr = check_flac_frame_header(bytes);
    if (!fr) return std::nullopt;
    samples += fr->block_size;
    if (total_samples != 0 && samples >= total_samples) {
      // The last frame: no frame header follows it inside the file, so its
      // end is where its closing CRC-16 checks, not the next header-like
      // bytes of whatever data follows.
      if (const auto k = flac_frame_end(bytes, fr->header_len)) {
        end = p + *k;
        if (frames < 1) return std::nullopt;
        return std::min(end, t) - s;
      }
    }
    std::optional<uint64_t> next;
    for (uint64_t k = fr->header_len; k < bytes.size(); ++k) {
      if (bytes[k] != 0xFF) continue;
      if (check_flac_frame_header(bytes.subspan(static_cast<size_t>(k)))) {
        next = k;
        break;
      }
    }
    if (!next) {
      end = p + max_frame;
      break;
    }
    if (total_samples != 0 && samples >= total_samples) {
      end = p + *next;
      break;
    }
    frames += 1;
    p += *next;
    if (frames >= 1'000'000) return std::nullopt;
  }
  if (frames < 1 || end == 0) return std::nullopt;
  return std::min(end, t) - s;
}

}  // namespace

// ---------------------------------------------------------------- JPEG walk

namespace {

// In entropy-coded data: the first FF at or after i that is neither a
// stuffed FF 00 nor a restart marker (where the marker walk has something
// to decide), or n.  Sixteen positions at a time
// (thirty-two where the processor has AVX2, below), then one at a time.
uint64_t next_scan_stop(const uint8_t* d, uint64_t i, uint64_t n) {
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i rst0 = _mm_set1_epi8(static_cast<char>(0xD0));
  const __m128i seven = _mm_set1_epi8(7);
  for (; i + 17 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, ff)));
    if (m == 0) continue;
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
    const __m128i from_rst0 = _mm_sub_epi8(next, rst0);  // 0..7 for D0..D7
    const __m128i restart = _mm_cmpeq_epi8(_mm_min_epu8(from_rst0, seven), from_rst0);
    const __m128i passed = _mm_or_si128(_mm_cmpeq_epi8(next, _mm_setzero_si128()), restart);
    m &= ~static_cast<unsigned>(_mm_movemask_epi8(passed));
    if (m != 0) return i + static_cast<uint64_t>(__builtin_ctz(m));
  }
  for (; i < n; ++i) {
    if (d[i] != 0xFF) continue;
    if (i + 1 >= n) return i;
    const uint8_t c = d[i + 1];
    if (c != 0x00 && (c < 0xD0 || c > 0xD7)) return i;
  }
  return n;
}

__attribute__((target("avx2"))) uint64_t next_scan_stop_avx2(const uint8_t* d, uint64_t i, uint64_t n) {
  const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i rst0 = _mm256_set1_epi8(static_cast<char>(0xD0));
  const __m256i seven = _mm256_set1_epi8(7);
  for (; i + 33 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, ff)));
    if (m == 0) continue;
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 1));
    const __m256i from_rst0 = _mm256_sub_epi8(next, rst0);
    const __m256i restart = _mm256_cmpeq_epi8(_mm256_min_epu8(from_rst0, seven), from_rst0);
    const __m256i passed = _mm256_or_si256(_mm256_cmpeq_epi8(next, _mm256_setzero_si256()), restart);
    m &= ~static_cast<unsigned>(_mm256_movemask_epi8(passed));
    if (m != 0) return i + static_cast<uint64_t>(__builtin_ctz(m));
  }
  return next_scan_stop(d, i, n);
}

}  // namespace

EndScan scan_jpeg_end(std::span<const uint8_t> b, bool complete) {
  const uint64_t n = b.size();
  if (n < 4) return short_of(complete);
  if (b[0] != 0xFF || b[1] != 0xD8) return EndScan::reject();
  uint64_t i = 2;
  bool in_scan = false;
  bool had_scan = false;  // an image has a scan before its end marker
  const uint8_t* d = b.data();
  const auto next_stop = cpu_has_avx2() ? next_scan_stop_avx2 : next_scan_stop;
  while (i + 2 <= n) {
    if (in_scan) {
      // Entropy-coded data, its stuffed FFs and restart markers: on to the
      // next FF that is none of them.
      i = next_stop(d, i, n);
      if (i + 2 > n) break;
    } else if (d[i] != 0xFF) {
      return EndScan::reject();
    }
    const uint8_t c = d[i + 1];
    if (c == 0xFF) {
      i += 1;
    } else if (c == 0xD9) {
      return had_scan ? EndScan::found(i + 2) : EndScan::reject();
    } else if (in_scan) {
      in_scan = false;
    } else if ((c >= 0xD0 && c <= 0xD9) || c == 0x01) {
      i += 2;
    } else {
      if (i + 4 > n) return short_of(complete);
      const uint64_t len = be16(b, i + 2);
      if (len < 2) return EndScan::reject();
      i += len + 2;
      in_scan = c == 0xDA;
      had_scan |= in_scan;
    }
  }
  return short_of(complete);
}

bool sqlite_page_in_wal(ExactSource& src, uint64_t start) {
  constexpr uint64_t kWalHeader = 32;
  constexpr uint64_t kFrameHeader = 24;
  constexpr uint64_t kLookBack = 16ull << 20;  // how far back the log's header is looked for
  constexpr uint64_t kBlock = 1ull << 20;
  if (start < kWalHeader + kFrameHeader) return false;
  auto head = src.view(start, 18);
  if (!head) return false;
  uint64_t page = be16(*head, 16);
  if (page == 1) page = 65'536;
  if (page < 512 || (page & (page - 1)) != 0) return false;
  const uint64_t frame = start - kFrameHeader;
  auto fh = src.read_exact_at(frame, kFrameHeader);
  if (!fh || be32(*fh, 0) != 1) return false;
  const uint32_t salt1 = static_cast<uint32_t>(be32(*fh, 8));
  const uint32_t salt2 = static_cast<uint32_t>(be32(*fh, 12));
  // A database file begins at a sector bound; a page in a frame seldom does.
  // Off a bound, the frame header for page 1 is enough (the log's header may
  // have been overwritten since).
  if (start % 512 != 0 && (salt1 | salt2) != 0) return true;
  // Step back frame by frame (all frames before ours carry the same salts)
  // until the log's header, reading 1 MiB blocks backwards.
  const uint64_t stride = page + kFrameHeader;
  const uint64_t lowest = frame > kLookBack ? frame - kLookBack : 0;
  std::vector<uint8_t> block;
  uint64_t block_at = 0;
  auto bytes_at = [&](uint64_t at, uint64_t n) -> const uint8_t* {
    if (block.empty() || at < block_at || at + n > block_at + block.size()) {
      const uint64_t end = at + n;
      const uint64_t from = end > kBlock ? end - kBlock : 0;
      auto got = src.read_exact_at(from, end - from);
      if (!got) return nullptr;
      block = std::move(*got);
      block_at = from;
    }
    return block.data() + (at - block_at);
  };
  for (uint64_t f = frame;;) {
    if (f >= kWalHeader) {
      const uint64_t h = f - kWalHeader;
      const uint8_t* w = bytes_at(h, kWalHeader);
      if (!w) return false;
      const std::span<const uint8_t> wh(w, kWalHeader);
      const uint64_t magic = be32(wh, 0);
      if ((magic == 0x377f0682 || magic == 0x377f0683) && be32(wh, 8) == page &&
          be32(wh, 16) == salt1 && be32(wh, 20) == salt2) {
        return true;
      }
    }
    if (f < lowest + stride) return false;
    f -= stride;
    const uint8_t* p = bytes_at(f, kFrameHeader);
    if (!p) return false;
    const std::span<const uint8_t> prev(p, kFrameHeader);
    if (be32(prev, 8) != salt1 || be32(prev, 12) != salt2 || be32(prev, 0) == 0) return false;
  }
}

std::optional<uint64_t> walk_png_chunks(ExactSource& src, uint64_t start, uint64_t window) {
  uint64_t pos = 8;
  for (;;) {
    if (pos + 12 > window) return std::nullopt;
    const auto head = src.view(start + pos, 12);
    if (!head) return std::nullopt;  // past the data's end
    const uint64_t len = carve_bytes::be32(*head, 0);
    const uint64_t next = pos + 12 + len;
    if (next > window) return std::nullopt;
    if (len == 0 && std::memcmp(head->data() + 4, "IEND", 4) == 0) return next;
    pos = next;
  }
}

bool png_chunks_check(ExactSource& src, uint64_t start, uint64_t length) {
  uint64_t pos = 8;
  while (pos + 12 <= length) {
    const auto head = src.view(start + pos, 8);
    if (!head) return false;
    const uint64_t len = carve_bytes::be32(*head, 0);
    if (pos + 12 + len > length) return false;
    // The type and the data, then the CRC, a piece at a time.
    uLong crc = crc32(0L, Z_NULL, 0);
    constexpr uint64_t kPiece = 1 << 20;
    for (uint64_t at = pos + 4, end = pos + 8 + len; at < end;) {
      const uint64_t n = std::min(kPiece, end - at);
      const auto bytes = src.view(start + at, n);
      if (!bytes) return false;
      crc = crc32(crc, bytes->data(), static_cast<uInt>(n));
      at += n;
    }
    const auto stored = src.view(start + pos + 8 + len, 4);
    if (!stored || carve_bytes::be32(*stored, 0) != static_cast<uint32_t>(crc)) return false;
    pos += 12 + len;
  }
  return pos == length;
}

// ---------------------------------------------------------------- the table

std::optional<uint64_t> CarveFormat::find_end(std::span<const uint8_t> window_bytes) const {
  if (!scan_end) return std::nullopt;
  const EndScan r = scan_end(window_bytes, true);
  if (r.verdict == EndVerdict::Found) return r.length;
  return std::nullopt;
}

std::optional<uint64_t> CarveFormat::measure_in(ExactSource& src, uint64_t start) const {
  return walk ? walk(src, start) : std::nullopt;
}

std::optional<uint64_t> CarveFormat::measure(const ByteReader& reader, uint64_t start, uint64_t total) const {
  WindowedReader w(reader, total);
  return measure_in(w, start);
}

namespace {

using namespace std::string_view_literals;
using R = EndRule;
constexpr Inside kOwn = Inside::OwnData;

constexpr uint64_t kSmall = 64;  // the window of a format whose header gives its length

std::optional<uint64_t> walk_mp4(ExactSource& src, uint64_t s) { return walk_iso_boxes(src, s, false); }
std::optional<uint64_t> walk_heic(ExactSource& src, uint64_t s) { return walk_iso_boxes(src, s, true); }
std::optional<uint64_t> walk_mp3_id3(ExactSource& src, uint64_t s) { return walk_mpeg_audio_frames(src, s, true); }
std::optional<uint64_t> walk_mp3_bare(ExactSource& src, uint64_t s) { return walk_mpeg_audio_frames(src, s, false); }

// A little-endian TIFF with "CR" at offset 8 is left to the cr2 row after it.
EndScan scan_tiff_le(std::span<const uint8_t> b, bool complete) {
  if (b.size() > 9) {
    if (b[8] == 'C' && b[9] == 'R') return EndScan::reject();
  } else if (!complete) {
    return EndScan::need_more();
  }
  return walk_tiff_ifds<true>(b, complete);
}

// In carving order.
constexpr CarveFormat kFormats[] = {
    // key        name      ext     magic                        offset window  end rule           inside
    {"jpeg",      "jpeg",   "jpg",  "\xff\xd8"sv,                0, k64M,   R::JpegMarkers,   kOwn, scan_jpeg_end},
    {"png",       "png",    "png",  "\x89PNG\r\n\x1a\n"sv,        0, k64M,   R::PngChunks,     kOwn, scan_png},
    {"gif",       "gif",    "gif",  "GIF8"sv,                    0, k64M,   R::Window,        kOwn, scan_gif},
    {"bmp",       "bmp",    "bmp",  "BM"sv,                      0, kSmall, R::Window,        kOwn, scan_bmp},
    {"tiff_le",   "tiff",   "tif",  "II*\0"sv,                   0, k64M,   R::Window,        kOwn, scan_tiff_le},
    {"tiff_be",   "tiff",   "tif",  "MM\0*"sv,                   0, k64M,   R::Window,        kOwn, walk_tiff_ifds<false>},
    {"webp",      "webp",   "webp", "RIFF"sv,                    0, kSmall, R::Window,        kOwn, scan_webp},
    {"pdf",       "pdf",    "pdf",  "%PDF-"sv,                   0, k64M,   R::PdfLastEof,    Inside::OtherFiles, scan_pdf},
    {"zip",       "zip",    "zip",  "PK\x03\x04"sv,              0, k64M,   R::ZipEndRecord,  Inside::OtherFiles, scan_zip},
    {"mp4",       "mp4",    "mp4",  "ftyp"sv,                    4, kSmall, R::DeviceWalk,    kOwn, nullptr, walk_mp4},
    {"sqlite",    "sqlite", "db",   "SQLite format 3\0"sv,       0, 4096,   R::Window,        kOwn, scan_sqlite, nullptr,
     sqlite_page_in_wal},
    {"wav",       "wav",    "wav",  "RIFF"sv,                    0, kSmall, R::Window,        kOwn, scan_wav},
    {"7z",        "7z",     "7z",   "7z\xbc\xaf\x27\x1c"sv,       0, kSmall, R::Window,        kOwn, scan_7z},
    {"heic",      "heic",   "heic", "ftyp"sv,                    4, kSmall, R::DeviceWalk,    kOwn, nullptr, walk_heic},
    {"mkv",       "mkv",    "mkv",  "\x1a\x45\xdf\xa3"sv,        0, kSmall, R::DeviceWalk,    kOwn, nullptr, measure_mkv},
    {"mp3_id3",   "mp3",    "mp3",  "ID3"sv,                     0, kSmall, R::DeviceWalk,    kOwn, nullptr, walk_mp3_id3},
    {"mp3_bare",  "mp3",    "mp3",  "\xff\xfb"sv,                0, kSmall, R::DeviceWalk,    kOwn, nullptr, walk_mp3_bare},
    {"rar4",      "rar",    "rar",  "Rar!\x1a\x07\x00"sv,         0, kSmall, R::DeviceWalk,    kOwn, nullptr, measure_rar4},
    {"rar5",      "rar",    "rar",  "Rar!\x1a\x07\x01\x00"sv,     0, kSmall, R::DeviceWalk,    kOwn, nullptr, measure_rar5},
    {"flac",      "flac",   "flac", "fLaC"sv,                    0, k64M,   R::DeviceWalk,    kOwn, nullptr, measure_flac},
    {"cr2",       "cr2",    "cr2",  "II*\0\x10\0\0\0CR"sv,        0, k64M,   R::Window,        kOwn, walk_tiff_ifds<true>},
    {"avi",       "avi",    "avi",  "RIFF"sv,                    0, kSmall, R::Window,        kOwn, scan_avi},
    {"aiff",      "aiff",   "aiff", "FORM"sv,                    0, kSmall, R::Window,        kOwn, scan_aiff},
    {"cab",       "cab",    "cab",  "MSCF"sv,                    0, kSmall, R::Window,        kOwn, scan_cab},
    {"icns",      "icns",   "icns", "icns"sv,                    0, kSmall, R::DeviceWalk,    kOwn, nullptr, measure_icns},
};

}  // namespace

std::span<const CarveFormat> carve_formats() { return kFormats; }

const CarveFormat* carve_format(std::string_view key) {
  for (const CarveFormat& f : kFormats) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

size_t longest_carve_magic() {
  size_t n = 0;
  for (const CarveFormat& f : kFormats) n = std::max(n, f.signature.size());
  return n;
}

}  // namespace kd
