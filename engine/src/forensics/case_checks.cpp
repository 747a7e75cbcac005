#include "forensics/case_checks.h"

#include <cstdint>

namespace kd::forensics {
namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at s[i] (valid UTF-8 assumed; a bad byte
// counts as one non-space character).
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  len = n;
  if (n == 1) return c;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

// Start of the code point that ends at s[end - 1].
size_t start_before(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 1;
    if (!is_white_space(decode_at(s, b, len))) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    const size_t st = start_before(s, e);
    size_t len = 1;
    if (!is_white_space(decode_at(s, st, len)) || st + len != e) break;
    e = st;
  }
  return s.substr(b, e - b);
}

std::optional<std::string> missing_case_field(const CaseInfo& c) {
  if (trim_white_space(c.case_number).empty()) return "case_number_required";
  if (trim_white_space(c.examiner).empty()) return "examiner_required";
  if (trim_white_space(c.legal_authority).empty()) return "legal_authority_required";
  return std::nullopt;
}

}  // namespace kd::forensics
