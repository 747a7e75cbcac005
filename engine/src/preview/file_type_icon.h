// File-type icons for the review list: the desktop's icon for a made-up
// file "file.{extension}", as a 32 x 32 PNG in a data URL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kd {

inline constexpr size_t kIconExtensionMax = 16;

// The ASCII letters and digits of the extension, in order, at most 16 (case
// kept): ".PDF" gives "PDF", "tar.gz" gives "targz".
std::string clean_icon_extension(std::string_view extension);

// A 32 x 32 image of 8-bit RGBA pixels (4,096 bytes, top row first) as a
// PNG: the signature, IHDR (colour type 6, no interlace), one IDAT whose
// rows all use the Sub filter, compressed with zlib's fastest level, and
// IEND; no other chunk.  Nothing when the pixels are not 4,096 bytes or
// compression fails.
std::optional<std::vector<uint8_t>> encode_icon_png(std::span<const uint8_t> rgba);

// "data:image/png;base64,..." for the extension, or nothing: no usable
// character in it, no icon for the type, or any step failing.
std::optional<std::string> file_type_icon_data_url(std::string_view extension);

}  // namespace kd
