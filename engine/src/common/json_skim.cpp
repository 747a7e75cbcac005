#include "common/json_skim.h"

#include <array>
#include <cstdint>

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

void JsonSkimmer::skip_space(size_t& pos) const {
  while (pos < text_.size() && is_space(text_[pos])) ++pos;
}

Expected<void, std::string> JsonSkimmer::string(size_t& pos) {
  ++pos;  // the opening quote
  const size_t n = text_.size();
  for (;;) {
    while (pos < n && !kStringStop[static_cast<unsigned char>(text_[pos])]) ++pos;
    if (pos >= n) return unexpected(error_at(pos, "expected the end of a string"));
    const char c = text_[pos];
    if (c == '"') {
      ++pos;
      return {};
    }
    if (c != '\\') return unexpected(error_at(pos, "a control character must be escaped in a string"));
    if (pos + 1 >= n) return unexpected(error_at(pos + 1, "expected an escape"));
    switch (text_[pos + 1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        pos += 2;
        break;
      case 'u': {
        if (pos + 6 > n) return unexpected(error_at(n, "expected four hexadecimal digits"));
        for (size_t k = 2; k < 6; ++k) {
          if (!is_hex(text_[pos + k])) return unexpected(error_at(pos + k, "expected a hexadecimal digit"));
        }
        if (text_.substr(pos + 2, 4) == "0000") saw_nul_ = true;
        pos += 6;
        break;
      }
      default: return unexpected(error_at(pos + 1, "not an escape"));
    }
  }
}

Expected<void, std::string> JsonSkimmer::number(size_t& pos) {
  const size_t n = text_.size();
  if (pos < n && text_[pos] == '-') ++pos;
  if (pos >= n || !is_digit(text_[pos])) return unexpected(error_at(pos, "expected a digit"));
  if (text_[pos] == '0') {
    ++pos;
  } else {
    while (pos < n && is_digit(text_[pos])) ++pos;
  }
  if (pos < n && text_[pos] == '.') {
    ++pos;
    if (pos >= n || !is_digit(text_[pos])) return unexpected(error_at(pos, "expected a digit after the point"));
    while (pos < n && is_digit(text_[pos])) ++pos;
  }
  if (pos < n && (text_[pos] == 'e' || text_[pos] == 'E')) {
    ++pos;
    if (pos < n && (text_[pos] == '+' || text_[pos] == '-')) ++pos;
    if (pos >= n || !is_digit(text_[pos])) return unexpected(error_at(pos, "expected a digit of the exponent"));
    while (pos < n && is_digit(text_[pos])) ++pos;
  }
  return {};
}

Expected<void, std::string> JsonSkimmer::literal(size_t& pos, std::string_view word) {
  if (text_.substr(pos, word.size()) != word) {
    return unexpected(error_at(pos, "expected a value"));
  }
  pos += word.size();
  return {};
}

Expected<void, std::string> JsonSkimmer::member_key(size_t& pos) {
  const size_t n = text_.size();
  if (pos >= n || text_[pos] != '"') return unexpected(error_at(pos, "expected a key"));
  KD_TRY(string(pos));
  skip_space(pos);
  if (pos >= n || text_[pos] != ':') return unexpected(error_at(pos, "expected ':'"));
  ++pos;
  skip_space(pos);
  return {};
}

Expected<JsonSpan, std::string> JsonSkimmer::value(size_t& pos) {
  // The open containers, innermost last: '{' or '['.
  std::array<char, kMaxJsonDepth> open{};
  size_t depth = 0;
  skip_space(pos);
  JsonSpan span{pos, pos};
  const size_t n = text_.size();
  // Each turn reads one value; then the ends of containers and the
  // separators after it, until a value is wanted again or the outermost
  // value is complete.
  for (;;) {
    if (pos >= n) return unexpected(error_at(pos, "expected a value"));
    switch (text_[pos]) {
      case '{':
      case '[': {
        if (depth == kMaxJsonDepth) {
          return unexpected("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        }
        const char c = text_[pos++];
        open[depth++] = c;
        skip_space(pos);
        const char close = c == '{' ? '}' : ']';
        if (pos < n && text_[pos] == close) {
          ++pos;
          --depth;
          break;  // an empty container is a whole value
        }
        if (c == '{') KD_TRY(member_key(pos));
        continue;  // the first member's or element's value
      }
      case '"': KD_TRY(string(pos)); break;
      case 't': KD_TRY(literal(pos, "true")); break;
      case 'f': KD_TRY(literal(pos, "false")); break;
      case 'n': KD_TRY(literal(pos, "null")); break;
      default:
        if (text_[pos] != '-' && !is_digit(text_[pos])) return unexpected(error_at(pos, "expected a value"));
        KD_TRY(number(pos));
        break;
    }
    // A value is complete: close containers and find the next value.
    for (;;) {
      skip_space(pos);
      if (depth == 0) {
        span.end = pos;
        // The span ends at the value; pos goes past the white space after it.
        while (span.end > span.begin && is_space(text_[span.end - 1])) --span.end;
        return span;
      }
      const char c = open[depth - 1];
      if (pos >= n) return unexpected(error_at(pos, c == '{' ? "expected ',' or '}'" : "expected ',' or ']'"));
      if (text_[pos] == (c == '{' ? '}' : ']')) {
        ++pos;
        --depth;
        continue;
      }
      if (text_[pos] != ',') return unexpected(error_at(pos, c == '{' ? "expected ',' or '}'" : "expected ',' or ']'"));
      passed(pos);
      ++pos;
      skip_space(pos);
      if (c == '{') KD_TRY(member_key(pos));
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
