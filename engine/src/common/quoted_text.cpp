/*
 * Turns raw bytes into quoted text by cleaning them to valid UTF-8 first, then escaping quotes,
 * backslashes and control characters in one pass over the bytes.
 */
#include "common/quoted_text.h"

#include <cstdio>

#include "common/utf.h"

namespace kd {

std::string quoted_text(std::string_view raw) {
  const std::string s = sanitize_utf8(raw);
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    unsigned code = c;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(s[i + 1]);  // U+0080..U+009F
    }
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", code);
      out += buf;
      if (code >= 0x80) ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out + "\"";
}

}  // namespace kd
