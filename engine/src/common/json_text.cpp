#include "common/json_text.h"

#include <charconv>
#include <cmath>

namespace kd {

std::string json_dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_dump(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<std::string> shortest_double_text(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return std::nullopt;
  return std::string(buf, end);
}

std::optional<Json> json_parse(std::string_view text, std::string* why) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

}  // namespace kd
