#include "common/json_skim.h"

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kd {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that end a run of plain string bytes: the quote, the backslash and
// the control characters, which JSON does not allow unescaped.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

}  // namespace

std::string json_syntax_error(std::string_view text, size_t pos, std::string_view what) {
  std::string out = "syntax error at byte " + std::to_string(pos) + ": ";
  out += what;
  if (pos >= text.size()) out += ", found the end of the text";
  return out;
}

void JsonSkimmer::skip_space(size_t& pos) {
  while (has(pos) && is_space(text_[pos])) ++pos;
}

bool JsonSkimmer::more(size_t pos) {
  if (!arrival_ || avail_ >= text_.size()) return false;
  avail_ = std::min(arrival_->wait_for(pos), text_.size());
  return pos < avail_;
}

bool JsonSkimmer::string(size_t& pos) {
  ++pos;  // the opening quote
  const char* const p = text_.data();
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time to the next quote, backslash or control
    // character (c <= 0x1f: min(c, 0x1f) == c, unsigned); never past the end.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
    while (pos + 16 <= avail_) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                        _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
      const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (bits != 0) {
        pos += static_cast<size_t>(__builtin_ctz(bits));
        break;
      }
      pos += 16;
    }
#endif
    while (has(pos) && !kStringStop[static_cast<unsigned char>(p[pos])]) ++pos;
    if (!has(pos)) return fail(pos, "expected the end of a string");
    const char c = p[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c != '\\') return fail(pos, "a control character must be escaped in a string");
    if (!has(pos + 1)) return fail(pos + 1, "expected an escape");
    switch (p[pos + 1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        pos += 2;
        break;
      case 'u': {
        if (!has(pos + 5)) return fail(text_.size(), "expected four hexadecimal digits");
        for (size_t k = 2; k < 6; ++k) {
          if (!is_hex(p[pos + k])) return fail(pos + k, "expected a hexadecimal digit");
        }
        if (text_.substr(pos + 2, 4) == "0000") saw_nul_ = true;
        pos += 6;
        break;
      }
      default: return fail(pos + 1, "not an escape");
    }
  }
}

bool JsonSkimmer::number(size_t& pos) {
  const char* const p = text_.data();
  if (has(pos) && p[pos] == '-') ++pos;
  if (!has(pos) || !is_digit(p[pos])) return fail(pos, "expected a digit");
  if (p[pos] == '0') {
    ++pos;
  } else {
    while (has(pos) && is_digit(p[pos])) ++pos;
  }
  if (has(pos) && p[pos] == '.') {
    ++pos;
    if (!has(pos) || !is_digit(p[pos])) return fail(pos, "expected a digit after the point");
    while (has(pos) && is_digit(p[pos])) ++pos;
  }
  if (has(pos) && (p[pos] == 'e' || p[pos] == 'E')) {
    ++pos;
    if (has(pos) && (p[pos] == '+' || p[pos] == '-')) ++pos;
    if (!has(pos) || !is_digit(p[pos])) return fail(pos, "expected a digit of the exponent");
    while (has(pos) && is_digit(p[pos])) ++pos;
  }
  return true;
}

bool JsonSkimmer::literal(size_t& pos, std::string_view word) {
  (void)has(pos + word.size() - 1);  // the whole word, where the text holds it
  if (text_.substr(pos, std::min(word.size(), avail_ - pos)) != word) return fail(pos, "expected a value");
  pos += word.size();
  return true;
}

bool JsonSkimmer::member_key(size_t& pos) {
  if (!has(pos) || text_[pos] != '"') return fail(pos, "expected a key");
  if (!string(pos)) return false;
  skip_space(pos);
  if (!has(pos) || text_[pos] != ':') return fail(pos, "expected ':'");
  ++pos;
  skip_space(pos);
  return true;
}

Expected<JsonSpan, std::string> JsonSkimmer::value(size_t& pos) {
  JsonSpan span;
  if (!skim(pos, span)) return unexpected(std::move(error_));
  return span;
}

bool JsonSkimmer::skim(size_t& pos, JsonSpan& span) {
  const size_t max_depth = kMaxJsonDepth - depth_base_;
  size_t depth = 0;
  skip_space(pos);
  span = JsonSpan{pos, pos};
  const char* const p = text_.data();
  // Each turn reads one value; then the ends of containers and the
  // separators after it, until a value is wanted again or the outermost
  // value is complete.
  for (;;) {
    if (!has(pos)) return fail(pos, "expected a value");
    switch (p[pos]) {
      case '{':
      case '[': {
        if (depth == max_depth) {
          error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
          return false;
        }
        const char c = p[pos++];
        open_[depth++] = c;
        skip_space(pos);
        const char close = c == '{' ? '}' : ']';
        if (has(pos) && p[pos] == close) {
          ++pos;
          --depth;
          break;  // an empty container is a whole value
        }
        if (c == '{' && !member_key(pos)) return false;
        continue;  // the first member's or element's value
      }
      case '"':
        if (!string(pos)) return false;
        break;
      case 't':
        if (!literal(pos, "true")) return false;
        break;
      case 'f':
        if (!literal(pos, "false")) return false;
        break;
      case 'n':
        if (!literal(pos, "null")) return false;
        break;
      default:
        if (p[pos] != '-' && !is_digit(p[pos])) return fail(pos, "expected a value");
        if (!number(pos)) return false;
        break;
    }
    // A value is complete: close containers and find the next value.
    for (;;) {
      skip_space(pos);
      if (depth == 0) {
        span.end = pos;
        // The span ends at the value; pos goes past the white space after it.
        while (span.end > span.begin && is_space(p[span.end - 1])) --span.end;
        return true;
      }
      const char c = open_[depth - 1];
      if (!has(pos)) return fail(pos, c == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
      if (p[pos] == (c == '{' ? '}' : ']')) {
        ++pos;
        --depth;
        continue;
      }
      if (p[pos] != ',') return fail(pos, c == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
      passed(pos);
      ++pos;
      skip_space(pos);
      if (c == '{' && !member_key(pos)) return false;
      break;  // the next value
    }
  }
}

std::optional<std::string> JsonSkimmer::simple_string(std::string_view text, JsonSpan span) {
  if (span.size() < 2 || text[span.begin] != '"' || text[span.end - 1] != '"') return std::nullopt;
  std::string out;
  out.reserve(span.size() - 2);
  for (size_t i = span.begin + 1; i + 1 < span.end; ++i) {
    const char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    switch (text[++i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      default: return std::nullopt;  // \b \f \n \r \t \u...: no key of ours
    }
  }
  return out;
}

JsonArrayWalk::JsonArrayWalk(std::string_view text, JsonSpan array, const JsonLetGo* let_go)
    : text_(text), skim_(text, let_go), pos_(array.begin + 1), end_(array.end) {
  skim_.skip_space(pos_);
  done_ = pos_ + 1 >= end_;  // "[]", with white space or not
}

std::optional<JsonSpan> JsonArrayWalk::next() {
  if (done_) return std::nullopt;
  auto v = skim_.value(pos_);
  if (!v) {
    done_ = true;
    return std::nullopt;
  }
  // Past the element's white space: a ',' or the closing ']'.
  if (pos_ < end_ && text_[pos_] == ',') {
    skim_.passed(pos_);
    ++pos_;
  } else {
    done_ = true;
  }
  return *v;
}

}  // namespace kd
