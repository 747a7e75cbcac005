// Finding where JSON values begin and end in a text without building them:
// the grammar is checked (strings and their escapes, numbers, literals,
// nesting up to kMaxJsonDepth), nothing is allocated; a recovery request
// goes by at over a gigabyte a second (bench/call_text).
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

// A text still arriving while it is walked (a call's body as it comes in):
// the walk reads no byte before it has arrived.
class JsonArrival {
 public:
  virtual ~JsonArrival() = default;
  // Waits until the byte at pos has arrived or no more will; gives the
  // number of bytes there are then.
  virtual size_t wait_for(size_t pos) const = 0;
};

class JsonSkimmer {
 public:
  // arrival: the text's bytes are there only as it says (the text is the
  // whole length they will have); none given, all of them are.
  explicit JsonSkimmer(std::string_view text, const JsonLetGo* let_go = nullptr,
                       const JsonArrival* arrival = nullptr)
      : text_(text),
        let_go_(let_go && *let_go ? let_go : nullptr),
        arrival_(arrival),
        avail_(arrival ? 0 : text.size()) {}

  // Skips white space, one value and the white space after it, from pos;
  // gives the value's span, or the reason it is not one (pos then undefined).
  Expected<JsonSpan, std::string> value(size_t& pos);
  // Skips white space from pos.
  void skip_space(size_t& pos);
  // Whether the text holds a byte at pos (once it has arrived).
  bool has(size_t pos) { return pos < avail_ || more(pos); }
  // Whether the byte at pos is c.
  bool at(size_t pos, char c) { return has(pos) && text_[pos] == c; }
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

  // The value read is nested this deep in a text walked around it: it may
  // hold kMaxJsonDepth - levels levels of its own.
  void set_depth_base(size_t levels) { depth_base_ = levels < kMaxJsonDepth ? levels : kMaxJsonDepth; }

  // Decodes the key string at span (a string that holds no escape other
  // than the simple ones, as every key of ours); nullopt for one that does.
  static std::optional<std::string> simple_string(std::string_view text, JsonSpan span);

 private:
  // The grammar's pieces: each leaves pos past what it read, or says why
  // in error_ and gives false (no result object per token: these run for
  // every string and number of a large call).
  bool skim(size_t& pos, JsonSpan& span);
  // Waits for the byte at pos when the text is still arriving.
  bool more(size_t pos);
  [[gnu::always_inline]] inline bool string(size_t& pos);
  // A member's key and its ':', and the white space after.
  [[gnu::always_inline]] inline bool member_key(size_t& pos);
  [[gnu::always_inline]] inline bool number(size_t& pos);
  bool literal(size_t& pos, std::string_view word);
  bool fail(size_t pos, std::string_view what) {
    error_ = json_syntax_error(text_, pos, what);
    return false;
  }

  std::string_view text_;
  const JsonLetGo* let_go_ = nullptr;
  const JsonArrival* arrival_ = nullptr;
  size_t avail_ = 0;  // the bytes known to be there
  size_t next_let_go_ = kJsonLetGoStep;
  size_t depth_base_ = 0;
  bool saw_nul_ = false;
  std::string error_;
  // The open containers of the value being read, innermost last: '{' or '['.
  char open_[kMaxJsonDepth];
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
