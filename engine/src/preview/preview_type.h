// What a preview may show: how many bytes of a file are read for it, which
// content type its first bytes are, and the data URL the page is given.
//
// Only inert types are ever named: still images, MP4 video, PDF and plain
// text.  Markup (HTML, SVG, XML) is never given a type of its own, whatever
// the name or the bytes say, so a preview can never run a found file's
// script in the page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kd {

inline constexpr uint64_t kPreviewLimit = 8'388'608;        // 8 MiB
inline constexpr uint64_t kVideoPreviewLimit = 33'554'432;  // 32 MiB

// The text after the last "." of a name, ASCII lower-cased; empty when the
// name has no "." or ends with one.
std::string preview_extension(std::string_view name);

// 32 MiB for names ending in .mp4, .m4v or .mov (any case), else 8 MiB.
uint64_t preview_file_size_limit(std::string_view name);
// The same for a preview that is scaled to the page's box: a JPEG photo
// (.jpg, .jpeg, .jpe, .jfif) is read up to 32 MiB, since only its scaled
// picture is sent.
uint64_t scaled_preview_size_limit(std::string_view name);

// The content type of a preview's bytes, first match wins: JPEG, PNG, GIF,
// WebP, BMP and PDF by their signatures, MP4 by "ftyp" at byte 4, and
// "text/plain" for a name with the extension md, txt, csv, log or json whose
// bytes are valid UTF-8 without a zero byte.  Nothing for anything else.
// cut_at_limit: the bytes are the first part of a longer file, so a
// character that the cut split at the very end does not make the text
// invalid.
std::optional<std::string_view> sniff_preview_type(std::span<const uint8_t> bytes, std::string_view name,
                                                   bool cut_at_limit = false);

// "data:{type};base64,{bytes in standard Base64 with padding}".
std::string preview_data_url(std::string_view type, std::span<const uint8_t> bytes);

}  // namespace kd
