// Text conversions for names read from disks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kd {

// UTF-16 little-endian code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::span<const uint16_t> units);
// The same appended to out (no allocation when out has room).
void append_utf16_as_utf8(std::string& out, std::span<const uint16_t> units);
// The same from raw little-endian bytes (an odd last byte is ignored).
std::string utf16le_bytes_to_utf8(std::span<const uint8_t> bytes);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Decodes the UTF-8 character at s[i] (i < s.size()) and sets *len to its byte
// length; an invalid or truncated sequence decodes as U+FFFD of length 1.
char32_t decode_utf8_at(std::string_view s, size_t i, size_t* len);
// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace kd
