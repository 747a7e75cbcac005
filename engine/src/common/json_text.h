// JSON helpers shared by every area (nlohmann::json underneath).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kd {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text of a JSON value.  Invalid UTF-8 in strings becomes U+FFFD
// instead of throwing (names read from disks often are not valid UTF-8).
std::string json_dump(const Json& v);
std::string json_dump(const OrderedJson& v);

// The shortest decimal text that reads back as the same double, in plain
// JSON number syntax ("0.1", "5", "1e16", "1e-7"); std::nullopt when not finite.
std::optional<std::string> shortest_double_text(double v);

// Parses JSON text without throwing; std::nullopt with the reason in *why.
std::optional<Json> json_parse(std::string_view text, std::string* why = nullptr);

}  // namespace kd
