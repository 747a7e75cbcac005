/*
 * Checks that a volume reference reads from both JSON forms, that refused input gives the exact
 * reason, and that CommandArgs puts the argument and command names before that reason.
 */
#include "disk/lost_volume_ref.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

// The accepted rows differ only in form: keys in order, keys shuffled with an extra one, and an
// array. Arrays of two and of four values are both refused, with different texts.
TEST(LostVolumeRefJson, ObjectAndArrayFormsAndReasons) {
  struct Case {
    const char* json;
    std::string error;  // empty: reads as /dev/sdb, 1048576, 4096
  } cases[] = {
      {R"({"devicePath":"/dev/sdb","offset":1048576,"size":4096})", ""},
      {R"({"size":4096,"extra":true,"offset":1048576,"devicePath":"/dev/sdb"})", ""},
      {R"(["/dev/sdb",1048576,4096])", ""},
      {R"({"offset":1,"size":2})", "missing field `devicePath`"},
      {R"({"devicePath":"/dev/sdb","size":2})", "missing field `offset`"},
      {R"({"devicePath":"/dev/sdb","offset":1})", "missing field `size`"},
      {R"(["/dev/sdb",1])", "invalid length 2, expected struct LostVolumeRef with 3 elements"},
      {R"(["/dev/sdb",1,2,3])", "invalid length 4, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct LostVolumeRef"},
      {R"("/dev/sdb")", "invalid type: string \"/dev/sdb\", expected struct LostVolumeRef"},
      {R"({"devicePath":"/dev/sdb","offset":"1","size":2})", "invalid type: string \"1\", expected u64"},
      {R"({"devicePath":"/dev/sdb","offset":1.5,"size":2})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"devicePath":"/dev/sdb","offset":1,"size":-2})", "invalid value: integer `-2`, expected u64"},
      {R"({"devicePath":7,"offset":1,"size":2})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Each row is well-formed JSON, so the reason compared below comes from the record reader and
    // not from the parser.
    auto r = deserialize_lost_volume_ref(Json::parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->device_path, "/dev/sdb");
      EXPECT_EQ(r->offset, 1048576u);
      EXPECT_EQ(r->size, 4096u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(LostVolumeRefJson, AsCommandArguments) {
  // The offset is 2^64 - 1, the largest u64, which a signed or floating-point step on the way
  // would change; a size of zero is accepted.
  const Json args = Json::parse(R"({"volume":["/dev/sdb",18446744073709551615,0],"lostVolume":null,"bad":[1]})");
  CommandArgs a("scan_lost_volume", args);
  auto v = a.get("volume", read_lost_volume_ref);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->offset, UINT64_MAX);
  EXPECT_EQ(json_dump(lost_volume_ref_json(*v)),
            R"({"devicePath":"/dev/sdb","offset":18446744073709551615,"size":0})");
  // Optional: null and absent both mean none.
  EXPECT_FALSE(a.optional("lostVolume", read_lost_volume_ref)->has_value());
  EXPECT_FALSE(a.optional("absent", read_lost_volume_ref)->has_value());
  // A value that is present but malformed is an error even for an optional argument: [1] has one
  // element of the three.
  auto bad = a.optional("bad", read_lost_volume_ref);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `bad` for command `scan_lost_volume`: invalid length 1, expected struct "
            "LostVolumeRef with 3 elements");
}

}  // namespace
}  // namespace kd
