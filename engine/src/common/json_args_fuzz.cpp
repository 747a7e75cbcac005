// Fuzzes the reading of a call's arguments with every array deferred: no
// text makes it crash; a text the strict parser reads as an object reads the
// same way, each deferred array's elements (walked one by one) being the
// parser's elements; and a NUL in a deferred array is found where it is.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kd::SharedText shared = kd::SharedText::of(text);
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
