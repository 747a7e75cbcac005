/*
 * Turns JSON text into values under rules stricter than the library's, then reads those values
 * into typed results or a short written reason. Text is first screened for a BOM or raw NUL, then
 * run through a handler that refuses repeated keys and deep nesting, either building the value or
 * only checking it. The typed readers, variant lookup and record reader work on finished values
 * and share the same wording for a mismatch. Handler state lives for one parse, so calls do not
 * affect one another.
 */
#include "common/json_read.h"

#include <algorithm>

#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_set>

namespace kd {

namespace {

// Builds the value like the library's own DOM parser (or, without kBuild,
// only follows the text), and also refuses duplicate keys and excessive
// nesting.
struct NoValue {};

// The library calls one method per token and stops the parse as soon as one returns false. A
// refusal made here therefore has to store its reason in error_ first, since run_strict reads it
// from there afterwards.
template <bool kBuild>
class StrictSax {
 public:
  using Dom = std::conditional_t<kBuild, nlohmann::detail::json_sax_dom_parser<Json>, NoValue>;
  // The false turns off the DOM parser's own exceptions. The root is held by reference and filled
  // in place, so it must outlive the handler.
  explicit StrictSax(Json& root) requires kBuild : dom_(root, false) {}
  StrictSax() requires(!kBuild) = default;

  bool null() { return pass([](auto& d) { return d.null(); }); }
  bool boolean(bool v) { return pass([&](auto& d) { return d.boolean(v); }); }
  bool number_integer(Json::number_integer_t v) { return pass([&](auto& d) { return d.number_integer(v); }); }
  bool number_unsigned(Json::number_unsigned_t v) { return pass([&](auto& d) { return d.number_unsigned(v); }); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return pass([&](auto& d) { return d.number_float(v, s); });
  }
  bool string(Json::string_t& v) { return pass([&](auto& d) { return d.string(v); }); }
  // Part of the library's handler interface; JSON text has no binary values, so parsing text does
  // not reach it.
  bool binary(Json::binary_t& v) { return pass([&](auto& d) { return d.binary(v); }); }
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    // Each open object needs its own key set, so {"a":{"a":1}} passes while {"a":1,"a":2} is
    // refused. The depth check comes first, so a refused level adds no set.
    keys_.emplace_back();
    return pass([&](auto& d) { return d.start_object(n); });
  }
  bool key(Json::string_t& k) {
    // Inner containers have popped their sets by now, so back() belongs to the object this key is
    // in. Checking before the DOM sees the key matters, because the DOM would let a second value
    // replace the first.
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    return pass([&](auto& d) { return d.key(k); });
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return pass([](auto& d) { return d.end_object(); });
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    // An array has no keys, but it pushes an empty set so that keys_ and depth_ rise and fall
    // together whichever kind of container closes.
    keys_.emplace_back();
    return pass([&](auto& d) { return d.start_array(n); });
  }
  bool end_array() {
    keys_.pop_back();
    --depth_;
    return pass([](auto& d) { return d.end_array(); });
  }
  // Also reached for numbers too large for a double, such as 1e999, not just for bad grammar. The
  // position arguments are dropped because the library's message is what is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    auto cut = what.find("] ");
    error_ = cut == std::string::npos ? what : what.substr(cut + 2);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <class F>
  bool pass(F&& f) {
    // The discarded branch is never instantiated, so the generic lambdas' calls on dom_ need not
    // exist on NoValue.
    if constexpr (kBuild) {
      return f(dom_);
    } else {
      return true;
    }
  }
  bool enter() {
    // Objects and arrays count alike, and exactly kMaxJsonDepth open levels are still accepted.
    if (++depth_ > kMaxJsonDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    return true;
  }

  Dom dom_;
  std::vector<std::unordered_set<std::string>> keys_;
  size_t depth_ = 0;
  std::string error_;
};

std::string quoted_excerpt(const std::string& s) {
  constexpr size_t kMax = 120;  // a reason echoes the value; keep it short
  if (s.size() <= kMax) return json_dump(Json(s));
  // s[cut] is the first byte left out; if it continues a UTF-8 character, the cut moves back to
  // that character's start. With 119 ASCII bytes and then a two-byte character, byte 120 is a
  // continuation, so the cut becomes 119 and the character is dropped whole.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return json_dump(Json(s.substr(0, cut))) + "...";
}

std::string invalid_value_reason(const Json& v, std::string_view expected) {
  return "invalid value: " + json_unexpected_text(v) + ", expected " + std::string(expected);
}

// Wording depends on the count: "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`,
// `c`".
std::string expected_variants(const std::vector<std::string_view>& names) {
  if (names.empty()) return "there are no variants";
  auto tick = [](std::string_view n) {
    std::string s;
    s.reserve(n.size() + 2);
    s += '`';
    s += n;
    s += '`';
    return s;
  };
  if (names.size() == 1) return "expected " + tick(names[0]);
  if (names.size() == 2) return "expected " + tick(names[0]) + " or " + tick(names[1]);
  std::string out = "expected one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

}  // namespace

namespace {

// What the text's first refusal is, before the library reads it (a BOM, a NUL).
std::optional<std::string> refused_before_parsing(std::string_view text, const JsonParseOptions& options) {
  // The library would silently skip a leading BOM, so it has to be caught before parsing when the
  // caller wants it refused.
  if (options.refuse_bom && text.starts_with("\xEF\xBB\xBF")) return std::string("expected value at line 1 column 1");
  // The library's reader takes a NUL byte for the end of its input and would
  // read "{}\0anything" as "{}": no JSON text holds a raw NUL, so one is an
  // error where it stands.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n');
    const size_t column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
           ": syntax error: a NUL byte";
  }
  return std::nullopt;
}

template <class Sax>
ReadResult<void> run_strict(std::string_view text, Sax& sax) {
  bool ok = false;
  try {
    // The library's default strict mode applies, so anything but white space after the value is an
    // error too.
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  if (!ok) return unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return {};
}

}  // namespace

ReadResult<Json> json_parse_strict(std::string_view text, const JsonParseOptions& options) {
  if (auto refused = refused_before_parsing(text, options)) return unexpected(std::move(*refused));
  Json root;
  StrictSax<true> sax(root);
  KD_TRY(run_strict(text, sax));
  return root;
}

// Applies the same BOM, NUL, duplicate key and depth rules as json_parse_strict without building a
// value; the key sets are still kept, so memory grows with the keys of the objects currently open.
ReadResult<void> json_check_strict(std::string_view text, const JsonParseOptions& options) {
  if (auto refused = refused_before_parsing(text, options)) return unexpected(std::move(*refused));
  StrictSax<false> sax;
  return run_strict(text, sax);
}

std::string json_unexpected_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + quoted_excerpt(v.get_ref<const std::string&>());
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + shortest_double_text(v.get<double>()).value_or("NaN") + "`";
    // Containers are named but not echoed, which keeps a reason short however large the value is.
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: break;
  }
  return "value";
}

std::string invalid_type_reason(const Json& v, std::string_view expected) {
  return "invalid type: " + json_unexpected_text(v) + ", expected " + std::string(expected);
}

ReadResult<std::string> read_text(const Json& v) {
  if (!v.is_string()) return unexpected(invalid_type_reason(v, "a string"));
  return v.get<std::string>();
}

ReadResult<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return unexpected(invalid_type_reason(v, "a boolean"));
  return v.get<bool>();
}

ReadResult<uint64_t> read_u64(const Json& v) {
  // The parser stores non-negative integers as unsigned and negative ones as signed. A number
  // written 5.0 is a float and is refused as the wrong type.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return unexpected(invalid_value_reason(v, "u64"));  // negative
  return unexpected(invalid_type_reason(v, "u64"));
}

ReadResult<uint32_t> read_u32(const Json& v) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    return static_cast<uint32_t>(v.get<uint64_t>());
  }
  // is_number_integer is true for unsigned values as well, so 4294967296 lands here and is
  // reported as an invalid value, not an invalid type.
  if (v.is_number_integer()) return unexpected(invalid_value_reason(v, "u32"));
  return unexpected(invalid_type_reason(v, "u32"));
}

ReadResult<int64_t> read_i64(const Json& v) {
  // Unsigned has to be tested first: the signed test below also accepts unsigned values, and
  // 9223372036854775808 would get through without the range check.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return unexpected(invalid_value_reason(v, "i64"));
    }
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return unexpected(invalid_type_reason(v, "i64"));
}

ReadResult<double> read_f64(const Json& v) {
  // Integers are accepted and converted, so those beyond 2^53 may be rounded.
  if (v.is_number()) return v.get<double>();
  return unexpected(invalid_type_reason(v, "f64"));
}

// Accepts a variant as "name" or as {"name": null} and returns its position in names. name and
// value point into v and are not copied.
ReadResult<size_t> read_variant_index_in(const Json& v, const std::vector<std::string_view>& names) {
  const std::string* name = nullptr;
  const Json* value = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    if (v.size() != 1) return unexpected(invalid_value_reason(v, "map with a single key"));
    name = &v.begin().key();
    value = &v.begin().value();
  } else {
    return unexpected(invalid_type_reason(v, "string or map"));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) {
      // The payload is looked at only once the name matches, so an unknown name is reported as
      // such whatever it carries.
      if (value && !value->is_null()) return unexpected(invalid_type_reason(*value, "unit variant"));
      return i;
    }
  }
  std::string shown = quoted_excerpt(*name);
  shown = shown.substr(1, shown.size() - 2);  // inside the backticks, without the quotes
  return unexpected("unknown variant `" + shown + "`, " + expected_variants(names));
}

ReadResult<RecordReader> RecordReader::open(const Json& v, std::string_view name, size_t field_count) {
  return open(v, name, field_count, field_count);
}

// A record may come as an object or as an array of its fields in order. An array may hold from
// min_array to field_count elements; with 2 and 3, [1] is refused and [1,2] is accepted. An
// object's fields are not checked here, so missing ones show up at lookup.
ReadResult<RecordReader> RecordReader::open(const Json& v, std::string_view name, size_t field_count,
                                            size_t min_array) {
  if (v.is_object()) return RecordReader(&v, false);
  if (v.is_array()) {
    if (v.size() < min_array) {
      return unexpected("invalid length " + std::to_string(v.size()) + ", expected struct " +
                        std::string(name) + " with " + std::to_string(field_count) +
                        (field_count == 1 ? " element" : " elements"));
    }
    if (v.size() > field_count) {
      return unexpected("invalid length " + std::to_string(v.size()) +
                        ", expected fewer elements in array");
    }
    return RecordReader(&v, true);
  }
  return unexpected(invalid_type_reason(v, "struct " + std::string(name)));
}

// Arrays go by index and objects by key, so callers must pass both for the same field. Null means
// absent, including trailing fields of a short array; a JSON null that is present gives a pointer
// to it. The pointer is good only while the value lives unchanged.
const Json* RecordReader::lookup(size_t index, std::string_view key) const {
  if (array_) return index < v_->size() ? &(*v_)[index] : nullptr;
  auto it = v_->find(key);
  return it == v_->end() ? nullptr : &*it;
}

std::string RecordReader::missing_field_reason(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

const Json* CommandArgs::lookup(std::string_view key) const {
  // Arguments need not be an object, since parse_call_arguments hands back a value such as [1,2]
  // as it is; every key then counts as absent.
  if (!args_->is_object()) return nullptr;
  auto it = args_->find(key);
  return it == args_->end() ? nullptr : &*it;
}

}  // namespace kd
