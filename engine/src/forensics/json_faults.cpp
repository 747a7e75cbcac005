/*
 * Turns the JSON library's messages into short faults with a line and column. positioned_fault is
 * the full path: it keeps the place the library gave, or else falls back to at_end_of, and
 * reader_fault picks the wording by searching the message for known phrases.
 */
#include "forensics/json_faults.h"

#include <charconv>

namespace kd::forensics {

// The order of the tests matters: a truncated text can also be reported as "while parsing object
// key" or "invalid string", so the end-of-input cases are taken out before those phrases are
// looked for.
std::string reader_fault(std::string_view what) {
  auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
  if (has("unexpected end of input") || has("missing closing quote")) {
    if (has("while parsing object")) return "EOF while parsing an object";
    if (has("while parsing array")) return "EOF while parsing a list";
    if (has("missing closing quote")) return "EOF while parsing a string";
    return "EOF while parsing a value";
  }
  if (has("; expected end of input")) return "trailing characters";
  if (has("while parsing object key")) return "key must be a string";
  if (has("invalid string")) return "invalid string";
  if (has("invalid number") || has("number overflow")) return "invalid number";
  return "expected value";
}

std::string fault_at(std::string_view fault, size_t line, size_t column) {
  return std::string(fault) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string at_end_of(std::string_view fault, std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) {
    --end;
  }
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fault_at(fault, line, end - line_start);
}

std::string positioned_fault(std::string_view reason, std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return at_end_of("EOF while parsing a value", text.substr(text.size()));
  }
  // "parse error at line 3, column 7: syntax error while parsing ..."
  constexpr std::string_view kHead = "parse error at line ";
  if (reason.rfind(kHead, 0) == 0) {
    size_t line = 0, column = 0;
    const char* p = reason.data() + kHead.size();
    const char* end = reason.data() + reason.size();
    auto r1 = std::from_chars(p, end, line);
    constexpr std::string_view kCol = ", column ";
    // from_chars stops at the first character that is no digit, so r1.ptr must stand at ", column
    // "; a head that does not fit falls through to the end-of-text placing.
    if (r1.ec == std::errc() && std::string_view(r1.ptr, static_cast<size_t>(end - r1.ptr)).rfind(kCol, 0) == 0) {
      auto r2 = std::from_chars(r1.ptr + kCol.size(), end, column);
      if (r2.ec == std::errc()) return fault_at(reader_fault(reason), line, column);
    }
  }
  if (reason.find("syntax error") != std::string_view::npos) return at_end_of(reader_fault(reason), text);
  return at_end_of(reason, text);
}

}  // namespace kd::forensics
