// Reading typed values out of JSON by one set of rules, with readable reasons.
//
// Used for command arguments (the shell and every area's command bodies), for
// records read back from our own files (manifests, settings, the reply cache)
// and for the providers' replies, so every JSON from outside meets the same
// caps.  The rules:
//   text      a JSON string
//   boolean   true or false
//   u64/u32   a JSON integer in range; a negative number or one with a
//             fraction is refused
//   f64       any JSON number
//   record    an object (keys matched exactly, unknown keys ignored, a
//             missing required key refused with "missing field `k`",
//             optional fields absent or null), or an array of the field
//             values in field order (a record may let trailing optional
//             fields be left out of it; wrong length refused with
//             "invalid length N, expected struct X with M elements" or
//             "invalid length N, expected fewer elements in array")
//   enum      "Name" or {"Name": null}
//   optional  absent, null, or a value of its type
//
// Declaring a record takes a few lines:
//
//   ReadResult<LostVolumeRef> read_lost_volume_ref(const Json& v) {
//     KD_TRY_ASSIGN(auto r, RecordReader::open(v, "LostVolumeRef", 3));
//     LostVolumeRef out;
//     KD_TRY_ASSIGN(out.device_path, r.text(0, "devicePath"));
//     KD_TRY_ASSIGN(out.offset, r.u64(1, "offset"));
//     KD_TRY_ASSIGN(out.size, r.u64(2, "size"));
//     return out;
//   }
//
// and a command reads its arguments in order with CommandArgs:
//
//   CommandArgs a("scan_lost_volume", args);
//   KD_TRY_ASSIGN(auto volume, a.get("volume", read_lost_volume_ref));
//   KD_TRY_ASSIGN(bool deep, a.boolean("deepScan"));
//
// Every failure is a text: a reason for the readers, the whole rejection
// text for CommandArgs.  Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "common/json_args.h"
#include "common/json_skim.h"
#include "common/json_text.h"

namespace kd {

template <class T>
using ReadResult = Expected<T, std::string>;

// Parses JSON text strictly: a key given twice in one object is refused with
// "duplicate field `k`", nesting deeper than kMaxJsonDepth is refused, and
// the reason of any syntax error is given without the library's prefix.

// A number beyond the range of a double (1e999) is always refused ("number
// overflow parsing '1e999'"), so no value read holds an infinity.
struct JsonParseOptions {
  // A leading byte-order mark (which the library skips) is refused with
  // "expected value at line 1 column 1".
  bool refuse_bom = false;

  // The rules for the assisted analysis's texts (provider replies, the reply
  // cache, the settings and key files).
  static constexpr JsonParseOptions outside_text() { return {true}; }
};
ReadResult<Json> json_parse_strict(std::string_view text, const JsonParseOptions& options = {});
// The reason json_parse_strict would refuse the text for, without building
// its value (a refused call's text of a million items costs no memory).
ReadResult<void> json_check_strict(std::string_view text, const JsonParseOptions& options = {});

// ---- reasons ----------------------------------------------------------------

// How a JSON value is named in a reason: "string \"abc\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string json_unexpected_text(const Json& v);
// "invalid type: <unexpected>, expected <expected>"
std::string invalid_type_reason(const Json& v, std::string_view expected);

// ---- values -----------------------------------------------------------------

ReadResult<std::string> read_text(const Json& v);
ReadResult<bool> read_bool(const Json& v);
ReadResult<uint64_t> read_u64(const Json& v);
ReadResult<uint32_t> read_u32(const Json& v);
ReadResult<int64_t> read_i64(const Json& v);
ReadResult<double> read_f64(const Json& v);

// null gives std::nullopt; anything else goes to the element reader.
template <class F>
auto read_optional(const Json& v, F&& read)
    -> ReadResult<std::optional<typename decltype(read(v))::value_type>> {
  using T = typename decltype(read(v))::value_type;
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return unexpected(std::move(r).error());
  return std::optional<T>(std::move(r).value());
}

// A JSON array read element by element (the first bad element decides).
// max_elements caps what a hostile input can make us allocate.
template <class F>
auto read_array(const Json& v, F&& read, size_t max_elements = SIZE_MAX)
    -> ReadResult<std::vector<typename decltype(read(v))::value_type>> {
  using T = typename decltype(read(v))::value_type;
  if (!v.is_array()) return unexpected(invalid_type_reason(v, "a sequence"));
  if (v.size() > max_elements) {
    return unexpected("invalid length " + std::to_string(v.size()) + ", expected at most " +
                      std::to_string(max_elements) + " elements");
  }
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    auto r = read(e);
    if (!r) return unexpected(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

// ---- enumerations -----------------------------------------------------------

// The index of the variant named by v ("Name" or {"Name": null}) in names.
// Reasons: "unknown variant `x`, expected `a` or `b`" (one of ... for more),
// "invalid type: map, expected map with a single key", "invalid type: ...,
// expected string or map", "invalid type: ..., expected unit".
ReadResult<size_t> read_variant_index_in(const Json& v, const std::vector<std::string_view>& names);
inline ReadResult<size_t> read_variant_index(const Json& v,
                                             std::initializer_list<std::string_view> names) {
  return read_variant_index_in(v, std::vector<std::string_view>(names));
}

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E>
ReadResult<E> read_enum(const Json& v, std::initializer_list<Variant<E>> variants) {
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const auto& x : variants) names.push_back(x.name);
  auto idx = read_variant_index_in(v, names);
  if (!idx) return unexpected(std::move(idx).error());
  return (variants.begin() + *idx)->value;
}

// ---- records ----------------------------------------------------------------

// Reads the fields of one record from its object or array form.
class RecordReader {
 public:
  // name is the record's type name ("LostVolumeRef"), field_count the number
  // of its fields (the length an array form must have).
  static ReadResult<RecordReader> open(const Json& v, std::string_view name, size_t field_count);
  // The same where trailing optional fields may be left out of the array
  // form: it holds between min_array and field_count values.
  static ReadResult<RecordReader> open(const Json& v, std::string_view name, size_t field_count,
                                       size_t min_array);

  bool is_array() const { return array_; }

  // A required field: index is its place in field order, key its object key.
  template <class F>
  auto field(size_t index, std::string_view key, F&& read) const -> decltype(read(Json())) {
    const Json* v = lookup(index, key);
    if (!v) return unexpected(missing_field_reason(key));
    return read(*v);
  }
  // An optional field: absent or null gives std::nullopt.
  template <class F>
  auto optional(size_t index, std::string_view key, F&& read) const
      -> decltype(read_optional(Json(), read)) {
    const Json* v = lookup(index, key);
    if (!v) return typename decltype(read_optional(Json(), read))::value_type{};
    return read_optional(*v, read);
  }

  ReadResult<std::string> text(size_t i, std::string_view key) const { return field(i, key, read_text); }
  ReadResult<bool> boolean(size_t i, std::string_view key) const { return field(i, key, read_bool); }
  ReadResult<uint64_t> u64(size_t i, std::string_view key) const { return field(i, key, read_u64); }
  ReadResult<uint32_t> u32(size_t i, std::string_view key) const { return field(i, key, read_u32); }
  ReadResult<int64_t> i64(size_t i, std::string_view key) const { return field(i, key, read_i64); }
  ReadResult<double> f64(size_t i, std::string_view key) const { return field(i, key, read_f64); }
  // The value itself, required.
  ReadResult<const Json*> value(size_t i, std::string_view key) const {
    const Json* v = lookup(i, key);
    if (!v) return unexpected(missing_field_reason(key));
    return v;
  }
  // The value, or nullptr when it is absent.
  const Json* find(size_t i, std::string_view key) const { return lookup(i, key); }

  static std::string missing_field_reason(std::string_view key);

 private:
  RecordReader(const Json* v, bool array) : v_(v), array_(array) {}
  const Json* lookup(size_t index, std::string_view key) const;

  const Json* v_;
  bool array_;
};

// ---- command arguments ------------------------------------------------------

// The texts of a refused command call.
std::string command_not_found_text(std::string_view command);                    // "Command {} not found"
std::string missing_key_text(std::string_view command, std::string_view key);    // "command {} missing required key {}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);  // "invalid args `{}` for command `{}`: {}"

// Reads one command's named arguments; every failure is the whole rejection text.
class CommandArgs {
 public:
  // deferred: the arguments the transport left as text (large arrays), read
  // here as if they were in args.
  CommandArgs(std::string_view command, const Json& args, const DeferredArrays* deferred = nullptr)
      : command_(command), args_(&args), deferred_(deferred) {}

  const std::string& command() const { return command_; }

  // A required argument: absent (or arguments that are not an object) gives
  // the missing-key text, a value that does not fit the invalid-args text.
  template <class F>
  auto get(std::string_view key, F&& read) const -> decltype(read(Json())) {
    if (const DeferredArray* d = deferred(key)) {
      auto whole = d->parse();
      if (!whole) return unexpected(invalid_args_text(key, command_, whole.error()));
      auto r = read(*whole);
      if (!r) return unexpected(invalid_args_text(key, command_, r.error()));
      return r;
    }
    const Json* v = lookup(key);
    if (!v) return unexpected(missing_key_text(command_, key));
    auto r = read(*v);
    if (!r) return unexpected(invalid_args_text(key, command_, r.error()));
    return r;
  }
  // An optional argument: absent or null gives std::nullopt.
  template <class F>
  auto optional(std::string_view key, F&& read) const -> decltype(read_optional(Json(), read)) {
    if (deferred(key)) {
      auto r = get(key, read);
      if (!r) return unexpected(std::move(r).error());
      return typename decltype(read_optional(Json(), read))::value_type(std::move(r).value());
    }
    const Json* v = lookup(key);
    if (!v) return typename decltype(read_optional(Json(), read))::value_type{};
    auto r = read_optional(*v, read);
    if (!r) return unexpected(invalid_args_text(key, command_, r.error()));
    return r;
  }
  // The argument when the transport left it as text, to be read element by
  // element; null when it is in args (or absent).
  const DeferredArray* deferred(std::string_view key) const {
    return deferred_ ? deferred_->find(key) : nullptr;
  }
  // The argument's value in args, or null when it is absent there.
  const Json* value(std::string_view key) const { return lookup(key); }

  ReadResult<std::string> text(std::string_view key) const { return get(key, read_text); }
  ReadResult<bool> boolean(std::string_view key) const { return get(key, read_bool); }
  ReadResult<uint64_t> u64(std::string_view key) const { return get(key, read_u64); }

 private:
  const Json* lookup(std::string_view key) const;

  std::string command_;
  const Json* args_;
  const DeferredArrays* deferred_;
};

}  // namespace kd
