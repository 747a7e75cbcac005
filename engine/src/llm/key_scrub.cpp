/*
 * Cleans a text in two passes: the first replaces the known key, the second reads that result and
 * replaces whatever follows "bearer". A key that was echoed in a header is hit by both, and the
 * second pass just puts the same placeholder in again.
 */
#include "llm/key_scrub.h"

namespace kd::llm {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A credential runs to the next white space, quote or end of the text, so a
// key of any alphabet is taken whole.
bool ends_credential(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ',' || c == ';';
}

}  // namespace

std::string scrub_secrets(std::string_view text, std::string_view key) {
  std::string out;
  if (!key.empty()) {
    for (size_t at = 0;;) {
      const size_t hit = text.find(key, at);
      if (hit == std::string_view::npos) {
        out.append(text.substr(at));
        break;
      }
      out.append(text.substr(at, hit - at));
      out.append(kScrubbedSecret);
      // Going on behind the match advances only because the key is not empty, hence the guard
      // above.
      at = hit + key.size();
    }
  } else {
    out.assign(text);
  }
  constexpr std::string_view kBearer = "bearer";
  std::string result;
  size_t i = 0;
  while (i < out.size()) {
    // The strict comparison guarantees a character after the word, which the blank test reads.
    if (out.size() - i > kBearer.size() && ascii_iequal(std::string_view(out).substr(i, kBearer.size()), kBearer) &&
        (out[i + kBearer.size()] == ' ' || out[i + kBearer.size()] == '\t')) {
      size_t j = i + kBearer.size();
      while (j < out.size() && (out[j] == ' ' || out[j] == '\t')) ++j;
      size_t end = j;
      while (end < out.size() && !ends_credential(out[end])) ++end;
      // The word and its blanks are kept as written: "BEARER  abc,x" becomes "BEARER
      // [redacted],x".
      result.append(out, i, j - i);
      if (end > j) result.append(kScrubbedSecret);
      i = end;
      continue;
    }
    result.push_back(out[i]);
    ++i;
  }
  return result;
}

}  // namespace kd::llm
