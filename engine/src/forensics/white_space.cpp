/*
 * Splits and trims UTF-8 text at Unicode white space. split_white_space() steps through the text
 * by decoded code points, and trim_white_space() takes its two ends from the first and last token.
 * The results are views into the caller's text and last only as long as it does.
 */
#include "forensics/white_space.h"

namespace kd::forensics {
namespace {

// Decodes the code point at s[i] and its length; a byte that does not start
// a well-formed sequence counts as one character that is not white space.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) n = 1;
  }
  len = n;
  // A stray byte such as A0 becomes 0xFFFD rather than U+00A0, so it does not split a token.
  if (n == 1) return c < 0x80 ? c : 0xFFFD;
  // The mask keeps the lead byte's payload bits: E2 80 83 gives 0x2, then 0x80, then 0x2003, a
  // white space character.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

}  // namespace

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = 0;
  bool in_token = false;
  while (i < s.size()) {
    size_t len = 1;
    const bool space = is_white_space(decode_at(s, i, len));
    if (space && in_token) {
      out.push_back(s.substr(start, i - start));
      in_token = false;
    } else if (!space && !in_token) {
      start = i;
      in_token = true;
    }
    i += len;
  }
  if (in_token) out.push_back(s.substr(start));
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  const auto tokens = split_white_space(s);
  // substr(0, 0) keeps the empty result pointing into s.
  if (tokens.empty()) return s.substr(0, 0);
  const size_t b = static_cast<size_t>(tokens.front().data() - s.data());
  const size_t e = static_cast<size_t>(tokens.back().data() + tokens.back().size() - s.data());
  return s.substr(b, e - b);
}

}  // namespace kd::forensics
