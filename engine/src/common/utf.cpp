/*
 * Converts between UTF-8, UTF-16 and code points; the conversions put U+FFFD in place of malformed
 * input. decode_utf8_at() is the one decoder: sanitize_utf8() and is_valid_utf8() step through a
 * text by the length it gives. The UTF-16 functions end in append_utf16_as_utf8(), which writes
 * through append_utf8() unless its input is all ASCII.
 */
#include "common/utf.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kd {

// i must be below s.size(). Malformed input gives U+FFFD with *len 1, so a caller goes on at the
// very next byte; a real U+FFFD gives *len 3.
char32_t decode_utf8_at(std::string_view s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t cp;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the malformed
  // case.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, an overlong form, and F4
  // 90 80 80 to 0x110000, past the last code point.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0xFFFD;
  }
  *len = n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_utf16_as_utf8(std::string& out, std::span<const uint16_t> u) {
  if (std::all_of(u.begin(), u.end(), [](uint16_t c) { return c < 0x80; })) {
    const size_t at = out.size();
    out.resize(at + u.size());
    for (size_t i = 0; i < u.size(); ++i) out[at + i] = static_cast<char>(u[i]);
    return;
  }
  out.reserve(out.size() + u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    const uint32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      // For example D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, c);
    }
  }
}

std::string utf16_to_utf8(std::span<const uint16_t> u) {
  std::string out;
  append_utf16_as_utf8(out, u);
  return out;
}

std::string utf16le_bytes_to_utf8(std::span<const uint8_t> bytes) {
  // An odd last byte is dropped.
  std::vector<uint16_t> units(bytes.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return utf16_to_utf8(units);
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    // The length of 1 tells a malformed byte from a U+FFFD already in the text, which is copied.
    if (decode_utf8_at(s, i, &n) == 0xFFFD && n == 1) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII (most of every event's text) are taken eight bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // No byte has its top bit set, so all eight are ASCII.
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    size_t n;
    if (decode_utf8_at(s, i, &n) == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

}  // namespace kd
