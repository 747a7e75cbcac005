#include "disk/lost_volume_ref.h"

namespace kd {

std::string json_value_description(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float: {
      auto t = shortest_double_text(v.get<double>());
      return "floating point `" + t.value_or("NaN") + "`";
    }
    case Json::value_t::string: return "string " + json_dump(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::optional<std::string> json_u64_error(const Json& v) {
  if (v.is_number_unsigned()) return std::nullopt;
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i >= 0) return std::nullopt;
    return "invalid value: integer `" + std::to_string(i) + "`, expected u64";
  }
  return "invalid type: " + json_value_description(v) + ", expected u64";
}

namespace {

std::optional<std::string> string_error(const Json& v) {
  if (v.is_string()) return std::nullopt;
  return "invalid type: " + json_value_description(v) + ", expected a string";
}

Expected<LostVolumeRef, std::string> from_fields(const Json& path, const Json& offset,
                                                 const Json& size) {
  if (auto e = string_error(path)) return unexpected(*e);
  if (auto e = json_u64_error(offset)) return unexpected(*e);
  if (auto e = json_u64_error(size)) return unexpected(*e);
  return LostVolumeRef{path.get<std::string>(), offset.get<uint64_t>(), size.get<uint64_t>()};
}

}  // namespace

Expected<LostVolumeRef, std::string> deserialize_lost_volume_ref(const Json& v) {
  if (v.is_object()) {
    static const char* const kKeys[] = {"devicePath", "offset", "size"};
    for (const char* k : kKeys) {
      if (!v.contains(k)) return unexpected(std::string("missing field `") + k + "`");
    }
    return from_fields(v.at("devicePath"), v.at("offset"), v.at("size"));
  }
  if (v.is_array()) {
    if (v.size() < 3) {
      return unexpected("invalid length " + std::to_string(v.size()) +
                        ", expected struct LostVolumeRef with 3 elements");
    }
    // The fields are checked before the length, as a sequence reader does.
    auto r = from_fields(v[0], v[1], v[2]);
    if (!r) return r;
    if (v.size() > 3) {
      return unexpected("invalid length " + std::to_string(v.size()) +
                        ", expected fewer elements in array");
    }
    return r;
  }
  return unexpected("invalid type: " + json_value_description(v) +
                    ", expected struct LostVolumeRef");
}

Expected<std::optional<LostVolumeRef>, std::string> deserialize_optional_lost_volume_ref(
    const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<LostVolumeRef>();
  auto r = deserialize_lost_volume_ref(*v);
  if (!r) return unexpected(std::move(r).error());
  return std::optional<LostVolumeRef>(std::move(*r));
}

OrderedJson lost_volume_ref_json(const LostVolumeRef& r) {
  OrderedJson j = OrderedJson::object();
  j["devicePath"] = r.device_path;
  j["offset"] = r.offset;
  j["size"] = r.size;
  return j;
}

}  // namespace kd
