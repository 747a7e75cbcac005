// Finding where JSON values begin and end in a text without building them:
// the grammar is checked (strings and their escapes, numbers, literals,
// nesting up to kMaxJsonDepth), nothing is allocated, about a byte a cycle.
// What the grammar leaves to the parser that later reads a value found this
// way is checked there: the UTF-8 of strings, the pairing of escaped
// surrogates, numbers beyond a double, keys given twice.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace kd {

// The deepest nesting of arrays and objects any JSON read here may have.
inline constexpr size_t kMaxJsonDepth = 256;

// A byte range of a text: [begin, end).
struct JsonSpan {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

// "syntax error at byte {pos}: {what}", and ", found the end of the text"
// when pos is past it.
std::string json_syntax_error(std::string_view text, size_t pos, std::string_view what);

// Told by a walk over a text kept outside memory (a large call spooled to a
// file and mapped) as the walk passes: the bytes before `pos` have been read
// and are not needed again soon.  Called every kJsonLetGoStep bytes or so.
using JsonLetGo = std::function<void(size_t pos)>;
inline constexpr size_t kJsonLetGoStep = size_t{4} << 20;

class JsonSkimmer {
 public:
  explicit JsonSkimmer(std::string_view text, const JsonLetGo* let_go = nullptr)
      : text_(text), let_go_(let_go && *let_go ? let_go : nullptr) {}

  // Skips white space, one value and the white space after it, from pos;
  // gives the value's span, or the reason it is not one (pos then undefined).
  Expected<JsonSpan, std::string> value(size_t& pos);
  // Skips white space from pos.
  void skip_space(size_t& pos) const;
  // Whether a string met so far holds a NUL character ("\u0000").
  bool saw_nul() const { return saw_nul_; }
  void clear_nul() { saw_nul_ = false; }
  // At a separator: the text behind pos is let go of, every step.
  void passed(size_t pos) {
    if (let_go_ && pos >= next_let_go_) {
      (*let_go_)(pos);
      next_let_go_ = pos + kJsonLetGoStep;
    }
  }

  // Decodes the key string at span (a string that holds no escape other
  // than the simple ones, as every key of ours); nullopt for one that does.
  static std::optional<std::string> simple_string(std::string_view text, JsonSpan span);

 private:
  Expected<void, std::string> string(size_t& pos);
  // A member's key and its ':', and the white space after.
  Expected<void, std::string> member_key(size_t& pos);
  Expected<void, std::string> number(size_t& pos);
  Expected<void, std::string> literal(size_t& pos, std::string_view word);
  std::string error_at(size_t pos, std::string_view what) const { return json_syntax_error(text_, pos, what); }

  std::string_view text_;
  const JsonLetGo* let_go_ = nullptr;
  size_t next_let_go_ = kJsonLetGoStep;
  bool saw_nul_ = false;
};

// Walks the elements of the array at span (already checked by value()):
// next() gives each element's span in turn, nullopt after the last.
class JsonArrayWalk {
 public:
  JsonArrayWalk(std::string_view text, JsonSpan array, const JsonLetGo* let_go = nullptr);
  std::optional<JsonSpan> next();

 private:
  std::string_view text_;
  JsonSkimmer skim_;
  size_t pos_;
  size_t end_;
  bool done_ = false;
};

}  // namespace kd
