/*
 * Turns JSON text into a checked value and then into typed fields. parse_json_strict yields the
 * value, RecordFields::read maps an object or array onto one list of pointers in field order, and
 * the typed getters check each value as it is asked for. The pointers refer into the parsed value,
 * so that value must outlive the RecordFields. Failures come back as text; parser exceptions do
 * not leave parse_json_strict.
 */
#include "llm/json_record.h"

#include <cmath>
#include <set>

namespace kd::llm {

// Scalars are quoted with their value, arrays and objects just by kind: 5 where text is wanted
// gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& found, std::string_view expected) {
  std::string what;
  switch (found.type()) {
    case Json::value_t::null: what = "null"; break;
    case Json::value_t::boolean: what = std::string("boolean `") + (found.get<bool>() ? "true" : "false") + "`"; break;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: what = "integer `" + found.dump() + "`"; break;
    case Json::value_t::number_float: what = "floating point `" + found.dump() + "`"; break;
    case Json::value_t::string: what = "string " + json_dump(found); break;
    case Json::value_t::array: what = "sequence"; break;
    case Json::value_t::object: what = "map"; break;
    default: what = found.type_name(); break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

Expected<Json, std::string> parse_json_strict(std::string_view text) {
  // The parser would skip a UTF-8 byte-order mark silently, so it has to be refused before
  // parsing.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return unexpected(std::string("expected value at line 1 column 1"));
  }
  // One set of seen keys per open object, innermost last. {"a":{"a":1}} passes because the inner
  // object has its own set, while {"a":1,"a":2} reports field `a`.
  std::vector<std::set<std::string>> keys;
  std::string fault;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && fault.empty()) {
          fault = "duplicate field `" + parsed.get<std::string>() + "`";
        }
        break;
      case Json::parse_event_t::value:
        if (parsed.is_number_float() && !std::isfinite(parsed.get<double>()) && fault.empty()) {
          fault = "number out of range";
        }
        break;
      default: break;
    }
    // Returning true keeps the value and lets parsing go on. The first fault is remembered and
    // reported at the end, so a syntax error later in the text takes precedence over it.
    return true;
  };
  try {
    Json v = Json::parse(text.begin(), text.end(), cb, true, false);
    if (!fault.empty()) return unexpected(fault);
    return v;
  } catch (const Json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

Expected<RecordFields, std::string> RecordFields::read(const Json& v, std::string_view struct_name,
                                                       std::initializer_list<std::string_view> fields,
                                                       size_t min_array) {
  RecordFields r;
  r.names_.assign(fields.begin(), fields.end());
  // Absent fields stay null, which is how required and optional_string recognise them.
  r.values_.assign(fields.size(), nullptr);
  if (v.is_object()) {
    for (size_t i = 0; i < r.names_.size(); ++i) {
      const auto it = v.find(std::string(r.names_[i]));
      if (it != v.end()) r.values_[i] = &*it;
    }
    return r;
  }
  if (v.is_array()) {
    const size_t n = v.size();
    // An array shorter than the field list is accepted down to min_array. With five fields and a
    // minimum of three, three values leave the last two null, and two values are refused with a
    // text that names five.
    if (n < min_array) {
      return unexpected("invalid length " + std::to_string(n) + ", expected struct " +
                        std::string(struct_name) + " with " + std::to_string(fields.size()) + " elements");
    }
    if (n > fields.size()) {
      return unexpected("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    }
    for (size_t i = 0; i < n; ++i) r.values_[i] = &v[i];
    return r;
  }
  return unexpected(invalid_type(v, "struct " + std::string(struct_name)));
}

// The index is not range-checked; it must be below the number of fields given to read.
Expected<const Json*, std::string> RecordFields::required(size_t i) const {
  if (!values_[i]) return unexpected("missing field `" + std::string(names_[i]) + "`");
  return values_[i];
}

Expected<std::string, std::string> RecordFields::string(size_t i) const {
  KD_TRY_ASSIGN(const Json* v, required(i));
  if (!v->is_string()) return unexpected(invalid_type(*v, "a string"));
  return v->get<std::string>();
}

Expected<bool, std::string> RecordFields::boolean(size_t i) const {
  KD_TRY_ASSIGN(const Json* v, required(i));
  if (!v->is_boolean()) return unexpected(invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

Expected<double, std::string> RecordFields::number(size_t i) const {
  KD_TRY_ASSIGN(const Json* v, required(i));
  // Integers pass too, so 3 reads as 3.0.
  if (!v->is_number()) return unexpected(invalid_type(*v, "f64"));
  return v->get<double>();
}

Expected<uint64_t, std::string> RecordFields::u64(size_t i) const {
  KD_TRY_ASSIGN(const Json* v, required(i));
  // The parser stores non-negative integers as unsigned. So -1 is an integer of invalid value,
  // while 1.0 is a float and of invalid type.
  if (!v->is_number_unsigned()) {
    if (v->is_number_integer()) return unexpected("invalid value: integer `" + v->dump() + "`, expected u64");
    return unexpected(invalid_type(*v, "u64"));
  }
  return v->get<uint64_t>();
}

Expected<uint32_t, std::string> RecordFields::u32(size_t i) const {
  KD_TRY_ASSIGN(const Json* v, required(i));
  // The range is tested only once the value is known to be unsigned. 4294967296 fails it and,
  // still being an integer, is reported as an invalid value.
  if (!v->is_number_unsigned() || v->get<uint64_t>() > 0xFFFFFFFFull) {
    if (v->is_number_integer()) return unexpected("invalid value: integer `" + v->dump() + "`, expected u32");
    return unexpected(invalid_type(*v, "u32"));
  }
  return static_cast<uint32_t>(v->get<uint64_t>());
}

Expected<std::optional<std::string>, std::string> RecordFields::optional_string(size_t i) const {
  const Json* v = values_[i];
  // Only absence and null count as empty; a number here is an error.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return unexpected(invalid_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace kd::llm
