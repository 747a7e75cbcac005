#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kd {
namespace {

// The text is the library's own compact text for every kind of value,
// including strings that must be escaped or are not valid UTF-8.
TEST(JsonText, DumpIsTheLibrarysCompactText) {
  const std::string big = "data:image/jpeg;base64," + std::string(300'000, 'Q');
  const Json values[] = {
      Json(nullptr),
      Json(true),
      Json(-12),
      Json(18446744073709551615ull),
      Json(0.1),
      Json(1e16),
      Json(""),
      Json("plain ~ text"),
      Json("quote \" backslash \\ tab \t newline \n bell \x07 del \x7f"),
      Json("Données \xE2\x9C\x93"),
      Json(std::string("bad \xC3 byte \xFF end")),
      Json(big),
      Json::object(),
      Json::array(),
      Json{{"ok", big}},
      Json{{"b", {1, "two", nullptr, Json::array()}}, {"a\"key", {{"n\xFFst", "ed"}}}, {"", Json::object()}},
  };
  for (const Json& v : values) {
    EXPECT_EQ(json_dump(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  OrderedJson o;
  o["z"] = "last in order";
  o["a"] = {{"x", "\n"}};
  EXPECT_EQ(json_dump(o), o.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

}  // namespace
}  // namespace kd
