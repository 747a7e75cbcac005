// A command call's arguments as the transport reads them from the page's
// text.  An argument that is a large array (a recovery of a million files)
// is kept as the text it came in, checked for its grammar and counted, and
// read one element at a time by the command that uses it; everything else
// is parsed strictly as before.  The text is held once, by whatever owns it
// (the transport's buffer), for as long as the call lives.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json_skim.h"
#include "common/json_text.h"

namespace kd {

// A text and whatever keeps it alive.  A text kept outside memory (mapped
// from a file) says through let_go which of its bytes a walk has passed, so
// that they need not stay in memory; it reads the same either way.
struct SharedText {
  std::shared_ptr<const void> owner;
  std::string_view text;
  JsonLetGo let_go;

  static SharedText of(std::string s) {
    auto held = std::make_shared<const std::string>(std::move(s));
    return SharedText{held, *held, {}};
  }
};

// One argument left as text: an array whose grammar was checked.
class DeferredArray {
 public:
  DeferredArray(SharedText text, JsonSpan span, size_t count, std::optional<size_t> first_nul)
      : text_(std::move(text)), span_(span), count_(count), first_nul_(first_nul) {}

  size_t size() const { return count_; }
  // The index of the first element holding a NUL character in a string, if any.
  std::optional<size_t> first_nul() const { return first_nul_; }
  std::string_view text() const { return span_.of(text_.text); }
  // The whole array as a JSON value (for a command that reads it at once).
  Expected<Json, std::string> parse() const;

  // The elements in order, each parsed strictly when it is reached.
  class Reader {
   public:
    explicit Reader(const DeferredArray& a) : array_(a), walk_(a.text_.text, a.span_, &a.text_.let_go) {}
    // The next element, or the reason it is not valid JSON; nullopt after the last.
    std::optional<Expected<Json, std::string>> next();

   private:
    const DeferredArray& array_;
    JsonArrayWalk walk_;
  };

 private:
  SharedText text_;
  JsonSpan span_;
  size_t count_;
  std::optional<size_t> first_nul_;
};

struct DeferredArrays {
  std::vector<std::pair<std::string, DeferredArray>> arrays;  // by argument key
  const DeferredArray* find(std::string_view key) const;
};

struct ParsedArguments {
  Json args;  // the arguments not deferred
  std::shared_ptr<const DeferredArrays> deferred;  // null when none is
};

// Arrays of at least array_bytes of text are deferred, in an argument text
// of at least text_bytes (smaller calls are parsed whole, as they always
// were).
struct DeferLimits {
  size_t array_bytes = 256 * 1024;
  size_t text_bytes = 1024 * 1024;
};
inline constexpr size_t kDeferTextBytes = DeferLimits{}.text_bytes;

// Reads the arguments: the JSON value at `span` of the text (all of it when
// span is none).  A text that is not JSON gives the parser's reason; a value
// that is not an object is given as it is.  Keys given twice are refused.
Expected<ParsedArguments, std::string> parse_call_arguments(const SharedText& text,
                                                            std::optional<JsonSpan> span = std::nullopt,
                                                            DeferLimits limits = {});

// A call's whole text, an object such as {"cmd": "...", "args": {...}}, read
// in one walk: the grammar of all of it is checked, each member's value
// found, and the member `args_key` read as parse_call_arguments reads it
// (its large arrays deferred, counted in the same walk).
struct CallText {
  std::vector<std::pair<std::string, JsonSpan>> members;  // in order, each with its value's span
  // The arguments (when args_key is a member): read, or the reason they are
  // not (a key given twice, a value the parser refuses).
  std::optional<Expected<ParsedArguments, std::string>> args;
};
// The reason when the text's grammar fails anywhere, it is not one object
// (white space around it aside) or the object repeats a key.  With arrival,
// the walk follows the text as it arrives (text.text is as long as it will
// be) and ends soon after its last byte.
Expected<CallText, std::string> read_call_text(const SharedText& text, std::string_view args_key,
                                               DeferLimits limits = {}, const JsonArrival* arrival = nullptr);

// The members of the object at `span` (its grammar checked): each key with
// its value's span; the reason when the span holds anything but one object
// (white space around it aside) or the object repeats a key.
Expected<std::vector<std::pair<std::string, JsonSpan>>, std::string> json_object_members(
    std::string_view text, JsonSpan span, const JsonLetGo* let_go = nullptr);

}  // namespace kd
