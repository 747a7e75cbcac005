// Reading the records of the assisted analysis from JSON text and values.
//
// Every record may be given as an object (keys in any order, unknown keys
// skipped with their values, each key at most once) or as an array of its
// values in field order.  Errors are short reasons in the reader's usual
// wording ("missing field `glm`", "invalid length 3, expected struct
// LlmSettings with 5 elements").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json_text.h"

namespace kd::llm {

// Exactly one JSON value with only JSON white space around it.  Refuses a
// key given twice in one object ("duplicate field `x`"), a leading byte-order
// mark and numbers beyond the range of a double.
Expected<Json, std::string> parse_json_strict(std::string_view text);

class RecordFields {
 public:
  // `fields` in field order; the array form must hold between `min_array`
  // and fields.size() values (trailing optional fields may be left out).
  static Expected<RecordFields, std::string> read(const Json& v, std::string_view struct_name,
                                                  std::initializer_list<std::string_view> fields,
                                                  size_t min_array);
  // The value of field i, or nullptr when it is absent.
  const Json* get(size_t i) const { return values_[i]; }
  std::string_view name(size_t i) const { return names_[i]; }

  // Typed reads of field i.  A required field that is absent is refused with
  // "missing field `name`".
  Expected<std::string, std::string> string(size_t i) const;
  Expected<bool, std::string> boolean(size_t i) const;
  Expected<double, std::string> number(size_t i) const;
  Expected<uint64_t, std::string> u64(size_t i) const;
  Expected<uint32_t, std::string> u32(size_t i) const;
  // Absent or null gives an empty optional.
  Expected<std::optional<std::string>, std::string> optional_string(size_t i) const;
  Expected<const Json*, std::string> required(size_t i) const;

 private:
  std::vector<const Json*> values_;
  std::vector<std::string_view> names_;
};

std::string invalid_type(const Json& found, std::string_view expected);

}  // namespace kd::llm
