#include "llm/text.h"

namespace kd::llm {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    out += decode_utf8_at(s, i, &n);
    i += n;
  }
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n;
    if (!is_unicode_space(decode_utf8_at(s, begin, &n))) break;
    begin += n;
  }
  // Walk forwards to find the end of the last non-space character.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t n;
    const char32_t c = decode_utf8_at(s, i, &n);
    i += n;
    if (!is_unicode_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool contains_unicode_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (is_unicode_space(decode_utf8_at(s, i, &n))) return true;
    i += n;
  }
  return false;
}

size_t char_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n;
    decode_utf8_at(s, i, &n);
    i += n;
  }
  return count;
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    decode_utf8_at(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace kd::llm
