/*
 * Builds a data URL with the desktop's icon for a file extension. The extension is cleaned, the
 * platform is asked for the icon of a name made from it, and the icon's RGBA pixels are packed
 * into a PNG that is then base64-encoded. A step that yields nothing ends the chain with nullopt,
 * so a caller gets a complete URL or none.
 */
#include "preview/file_type_icon.h"

#include <zlib.h>

#include <array>

#include "common/crypto.h"
#include "platform/file_icon.h"

namespace kd {
namespace {

constexpr uint32_t kSide = platform::kFileIconSize;
constexpr size_t kRowBytes = kSide * 4;

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  // Highest byte first, as PNG stores its integers: 13 is written as 0, 0, 0, 13.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The array reference takes four letters and the terminator, which is not written. The length
// counts the data alone, while the CRC covers type and data.
void put_chunk(std::vector<uint8_t>& out, const char (&type)[5], std::span<const uint8_t> data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  // An index, not a pointer, because the inserts below may move the buffer.
  const size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0, out.data() + type_at, static_cast<uInt>(4 + data.size()));
  put_be32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::string clean_icon_extension(std::string_view extension) {
  std::string out;
  for (char c : extension) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) continue;
    out.push_back(c);
    // Counted after filtering, so dropped characters do not use up the limit.
    if (out.size() == kIconExtensionMax) break;
  }
  return out;
}

std::optional<std::vector<uint8_t>> encode_icon_png(std::span<const uint8_t> rgba) {
  if (rgba.size() != kSide * kRowBytes) return std::nullopt;

  // Each row: the filter type 1 (Sub), then every byte less the byte of the
  // pixel to its left (0 for the first pixel).
  std::vector<uint8_t> filtered;
  filtered.reserve(kSide * (kRowBytes + 1));
  for (size_t y = 0; y < kSide; ++y) {
    const uint8_t* row = rgba.data() + y * kRowBytes;
    filtered.push_back(1);
    for (size_t i = 0; i < kRowBytes; ++i) {
      // The difference wraps modulo 256, which the decoder's addition undoes: 5 after 10 is stored
      // as 251.
      filtered.push_back(static_cast<uint8_t>(row[i] - (i >= 4 ? row[i - 4] : 0)));
    }
  }
  // packed_len goes in as the capacity, large enough for the worst case, and comes back as the
  // length really written, hence the resize below.
  uLongf packed_len = compressBound(static_cast<uLong>(filtered.size()));
  std::vector<uint8_t> packed(packed_len);
  if (compress2(packed.data(), &packed_len, filtered.data(), static_cast<uLong>(filtered.size()), Z_BEST_SPEED) !=
      Z_OK) {
    return std::nullopt;
  }
  packed.resize(packed_len);

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The side is the lowest byte of each four-byte size; above 255 these braces would not compile.
  const std::array<uint8_t, 13> ihdr = {0, 0, 0, kSide, 0, 0, 0, kSide, 8, 6, 0, 0, 0};
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

std::optional<std::string> file_type_icon_data_url(std::string_view extension) {
  const std::string ext = clean_icon_extension(extension);
  if (ext.empty()) return std::nullopt;
  const auto icon = platform::file_type_icon("file." + ext);
  if (!icon) return std::nullopt;
  const auto png = encode_icon_png(icon->rgba);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + base64_encode(*png);
}

}  // namespace kd
