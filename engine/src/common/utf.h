// Text conversions for names read from disks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kd {

// UTF-16 little-endian code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::span<const uint16_t> units);
// The same from raw little-endian bytes (an odd last byte is ignored).
std::string utf16le_bytes_to_utf8(std::span<const uint8_t> bytes);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

}  // namespace kd
