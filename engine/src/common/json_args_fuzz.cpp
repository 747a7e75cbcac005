// Fuzzes the reading of a call's arguments with every array deferred: no
// text makes it crash; a text the strict parser reads as an object reads the
// same way, each deferred array's elements (walked one by one) being the
// parser's elements; and a NUL in a deferred array is found where it is.
// A whole call's text read in one walk (read_call_text) gives what the walk
// over its members and then over its arguments gave.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json_args.h"
#include "common/json_read.h"

namespace {

bool holds_nul(const kd::Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  for (const auto& e : v) {
    if ((v.is_array() || v.is_object()) && holds_nul(e)) return true;
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      if (k.find('\0') != std::string::npos) return true;
    }
  }
  return false;
}


// The one walk over a call's text against the two.
void same_as_two_walks(const kd::SharedText& text) {
  constexpr kd::DeferLimits all{0, 0};
  auto one = kd::read_call_text(text, "args", all);
  auto members = kd::json_object_members(text.text, kd::JsonSpan{0, text.text.size()});
  if (one.has_value() != members.has_value()) __builtin_trap();
  if (!members) {
    if (one.error() != members.error()) __builtin_trap();
    return;
  }
  if (one->members.size() != members->size()) __builtin_trap();
  for (size_t i = 0; i < members->size(); ++i) {
    const auto& [key, span] = (*members)[i];
    if (one->members[i].first != key || one->members[i].second.begin != span.begin ||
        one->members[i].second.end != span.end) {
      __builtin_trap();
    }
    if (key != "args") continue;
    auto two = kd::parse_call_arguments(text, span, all);
    const auto& a = *one->args;
    if (a.has_value() != two.has_value()) __builtin_trap();
    if (!two) {
      if (a.error() != two.error()) __builtin_trap();
      continue;
    }
    if (a->args != two->args || static_cast<bool>(a->deferred) != static_cast<bool>(two->deferred)) __builtin_trap();
    if (!two->deferred) continue;
    if (a->deferred->arrays.size() != two->deferred->arrays.size()) __builtin_trap();
    for (size_t k = 0; k < two->deferred->arrays.size(); ++k) {
      const auto& [x, xa] = a->deferred->arrays[k];
      const auto& [y, ya] = two->deferred->arrays[k];
      if (x != y || xa.text() != ya.text() || xa.size() != ya.size() || xa.first_nul() != ya.first_nul()) {
        __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kd::SharedText shared = kd::SharedText::of(text);
  same_as_two_walks(shared);
  auto lazy = kd::parse_call_arguments(shared, std::nullopt, kd::DeferLimits{0, 0});
  auto strict = kd::json_parse_strict(text);
  if (!strict || !strict->is_object()) return 0;
  if (!lazy) __builtin_trap();  // every object the parser reads is read
  kd::Json rebuilt = lazy->args;
  if (lazy->deferred) {
    for (const auto& [key, array] : lazy->deferred->arrays) {
      kd::Json elements = kd::Json::array();
      kd::DeferredArray::Reader reader(array);
      while (auto e = reader.next()) {
        if (!*e) __builtin_trap();  // an element of a valid array is valid
        elements.push_back(std::move(**e));
      }
      if (elements.size() != array.size()) __builtin_trap();
      if (holds_nul(elements) != array.first_nul().has_value()) __builtin_trap();
      rebuilt[key] = std::move(elements);
    }
  }
  if (rebuilt != *strict) __builtin_trap();
  return 0;
}
