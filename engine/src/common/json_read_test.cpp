/*
 * Checks which JSON forms the typed readers accept and the exact reason texts they give, by
 * running tables of small documents through them. Sample record and enumeration readers, built on
 * the same calls area code uses, are wrapped in lambdas that turn an outcome into one "ok:" or
 * "err:" string, so a row needs little more than an input and its expected text. Table inputs pass
 * through json_parse_strict before a reader sees them, and two further tables test that parser
 * itself, with and without the options for outside text. The last table checks the full rejection
 * texts that CommandArgs wraps around the same reasons. The tests share only constants, so they
 * can run in any order.
 */
#include "common/json_read.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace kd {
namespace {

// Records declared the way area code declares them.
struct Ref {
  // The array form does not follow this declaration order by itself; the indexes given in read_ref
  // decide which element lands in which member.
  std::string device_path;
  uint64_t offset = 0;
  uint64_t size = 0;
};
// KD_TRY_ASSIGN leaves the function with the reason as soon as one step fails, so a record is
// returned only when all three fields were read. The name given to open is the one that appears in
// reasons, which is why the tables expect "struct LostVolumeRef" and not "Ref".
ReadResult<Ref> read_ref(const Json& v) {
  KD_TRY_ASSIGN(auto r, RecordReader::open(v, "LostVolumeRef", 3));
  Ref out;
  // The index serves the array form and the key the object form, so both must name the same field:
  // ["d",7,8] and an object with devicePath "d", offset 7 and size 8 give equal records. The order
  // of these reads also decides which reason is reported when several fields are bad.
  KD_TRY_ASSIGN(out.device_path, r.text(0, "devicePath"));
  KD_TRY_ASSIGN(out.offset, r.u64(1, "offset"));
  KD_TRY_ASSIGN(out.size, r.u64(2, "size"));
  return out;
}

// The enumerator names never reach the JSON; the lower-case spellings accepted there come from the
// list in read_provider.
enum class Provider { DeepSeek, Glm };
ReadResult<Provider> read_provider(const Json& v) {
  // read_enum looks up the position of the name and returns the value at that position. The order
  // of the list is also the order in "expected `deepseek` or `glm`", so reordering it changes the
  // expected texts.
  return read_enum<Provider>(v, {{"deepseek", Provider::DeepSeek}, {"glm", Provider::Glm}});
}

// Mixes an optional enumeration, a required boolean and an optional nested record, so one type
// covers absent, null and nested values in both the object and the array form.
struct Outer {
  std::optional<Provider> active;
  bool flag = false;
  std::optional<Ref> ref;
};
ReadResult<Outer> read_outer(const Json& v) {
  // Without a minimum length, the array form must hold exactly three values even though two fields
  // are optional: [null,true,null] is read, [null,true] is refused.
  KD_TRY_ASSIGN(auto r, RecordReader::open(v, "Outer", 3));
  Outer out;
  // Only absence or null gives an empty result here. Any other value goes to read_provider, and
  // its failure refuses the whole record, so "x" is reported as an unknown variant and not taken
  // as no value.
  KD_TRY_ASSIGN(out.active, r.optional(0, "active", read_provider));
  KD_TRY_ASSIGN(out.flag, r.boolean(1, "flag"));
  KD_TRY_ASSIGN(out.ref, r.optional(2, "ref", read_ref));
  return out;
}

// Renders any read result as "ok:<canonical>" or "err:<reason>", so one
// table can hold every reader.
template <class T>
std::string show(const ReadResult<T>& r, std::function<std::string(const T&)> fmt) {
  // Callers must spell out T, because a lambda cannot be matched to a std::function parameter
  // while T is still being deduced. The formatter runs only on success, so it may rely on having a
  // value.
  return r ? "ok:" + fmt(*r) : "err:" + r.error();
}
// Offset 512 and size 1024 on /dev/loop0 show as "/dev/loop0@512+1024".
std::string show_ref(const Ref& r) {
  return r.device_path + "@" + std::to_string(r.offset) + "+" + std::to_string(r.size);
}
// An object with active glm, flag true and ref ["d",1,2] shows as "glm,true,d@1+2", and an empty
// optional shows as "none". Whatever is not Glm shows as deepseek, so a new enumerator needs its
// own branch here and in kProvider.
std::string show_outer(const Outer& o) {
  std::string s = o.active ? (*o.active == Provider::Glm ? "glm" : "deepseek") : "none";
  s += o.flag ? ",true," : ",false,";
  s += o.ref ? show_ref(*o.ref) : "none";
  return s;
}

using Reader = std::function<std::string(const Json&)>;
const Reader kText = [](const Json& v) { return show<std::string>(read_text(v), [](auto& s) { return s; }); };
const Reader kBool = [](const Json& v) { return show<bool>(read_bool(v), [](bool b) { return b ? "true" : "false"; }); };
const Reader kU64 = [](const Json& v) { return show<uint64_t>(read_u64(v), [](uint64_t x) { return std::to_string(x); }); };
const Reader kU32 = [](const Json& v) { return show<uint32_t>(read_u32(v), [](uint32_t x) { return std::to_string(x); }); };
// The shortest text drops a zero fraction, so the integer 5 read as a double is expected as "5"
// and not "5.0".
const Reader kF64 = [](const Json& v) { return show<double>(read_f64(v), [](double x) { return *shortest_double_text(x); }); };
const Reader kProvider = [](const Json& v) {
  return show<Provider>(read_provider(v), [](Provider p) { return p == Provider::Glm ? "glm" : "deepseek"; });
};
const Reader kRef = [](const Json& v) { return show<Ref>(read_ref(v), show_ref); };
const Reader kOuter = [](const Json& v) { return show<Outer>(read_outer(v), show_outer); };
// The cap of 2 is deliberately small: a row with three valid records is enough to reach it. The
// length is checked before any element is read, so that row gets the length reason.
const Reader kRefs = [](const Json& v) {
  return show<std::vector<Ref>>(read_array(v, read_ref, 2), [](const std::vector<Ref>& rs) {
    std::string s;
    for (const auto& r : rs) s += show_ref(r) + ";";
    return s;
  });
};

// Rows point at the reader constants above instead of copying them, so a reader used here must
// outlive the table. The input is a std::string because one row builds its text at run time.
struct ReadCase {
  const char* what;
  const Reader* reader;
  std::string json;
  const char* expect;  // nullptr: a shortened echo of the value
};

TEST(JsonRead, ValuesRecordsAndEnumerations) {
  // The wording separates a wrong range from a wrong type. -1 is an integer that u64 cannot hold,
  // so it is an "invalid value", while 1.5 is an "invalid type". 18446744073709551616 is one above
  // the u64 maximum, so the parser holds it as a floating point number and the reason says so;
  // 4294967296 still fits 64 bits, so u32 refuses it as an integer out of range.
  const ReadCase cases[] = {
      {"text", &kText, R"("C:\\")", "ok:C:\\"},
      {"text refuses a number", &kText, "5", "err:invalid type: integer `5`, expected a string"},
      {"text refuses null", &kText, "null", "err:invalid type: null, expected a string"},
      {"long text is shortened in reasons", &kU64, "\"" + std::string(300, 'a') + "\"", nullptr},
      {"boolean", &kBool, "false", "ok:false"},
      {"boolean refuses a string", &kBool, R"("true")", "err:invalid type: string \"true\", expected a boolean"},
      {"boolean refuses 1", &kBool, "1", "err:invalid type: integer `1`, expected a boolean"},
      {"u64 zero", &kU64, "0", "ok:0"},
      {"u64 max", &kU64, "18446744073709551615", "ok:18446744073709551615"},
      {"u64 refuses negative", &kU64, "-1", "err:invalid value: integer `-1`, expected u64"},
      {"u64 refuses a fraction", &kU64, "1.5", "err:invalid type: floating point `1.5`, expected u64"},
      {"u64 refuses 1.0", &kU64, "1.0", "err:invalid type: floating point `1`, expected u64"},
      {"u64 refuses 2^64", &kU64, "18446744073709551616", "err:invalid type: floating point `18446744073709551616`, expected u64"},
      {"u64 refuses a map", &kU64, "{}", "err:invalid type: map, expected u64"},
      {"u64 refuses a sequence", &kU64, "[1]", "err:invalid type: sequence, expected u64"},
      {"u32 max", &kU32, "4294967295", "ok:4294967295"},
      {"u32 over range", &kU32, "4294967296", "err:invalid value: integer `4294967296`, expected u32"},
      {"f64 takes integers", &kF64, "5", "ok:5"},
      {"f64", &kF64, "0.25", "ok:0.25"},
      {"f64 refuses text", &kF64, R"("1")", "err:invalid type: string \"1\", expected f64"},
      {"enum by name", &kProvider, R"("glm")", "ok:glm"},
      {"enum as map with null", &kProvider, R"({"deepseek":null})", "ok:deepseek"},
      {"enum is case-sensitive", &kProvider, R"("GLM")", "err:unknown variant `GLM`, expected `deepseek` or `glm`"},
      {"enum map of two keys", &kProvider, R"({"glm":null,"deepseek":null})", "err:invalid value: map, expected map with a single key"},
      {"enum empty map", &kProvider, "{}", "err:invalid value: map, expected map with a single key"},
      {"enum map with unknown key", &kProvider, R"({"x":null})", "err:unknown variant `x`, expected `deepseek` or `glm`"},
      {"enum map with a value", &kProvider, R"({"glm":1})", "err:invalid type: integer `1`, expected unit variant"},
      {"enum refuses a number", &kProvider, "3", "err:invalid type: integer `3`, expected string or map"},
      {"enum refuses null", &kProvider, "null", "err:invalid type: null, expected string or map"},
      {"record object", &kRef, R"({"devicePath":"/dev/loop0","offset":512,"size":1024})", "ok:/dev/loop0@512+1024"},
      {"record ignores unknown keys", &kRef, R"({"x":[1],"devicePath":"d","offset":0,"size":1})", "ok:d@0+1"},
      {"record keys are exact", &kRef, R"({"DevicePath":"d","offset":0,"size":1})", "err:missing field `devicePath`"},
      {"record missing field", &kRef, R"({"devicePath":"d","offset":0})", "err:missing field `size`"},
      {"record field of wrong type", &kRef, R"({"devicePath":"d","offset":-5,"size":1})", "err:invalid value: integer `-5`, expected u64"},
      {"record null is not a missing field", &kRef, R"({"devicePath":null,"offset":0,"size":1})", "err:invalid type: null, expected a string"},
      {"record array", &kRef, R"(["d",7,8])", "ok:d@7+8"},
      {"record array too short", &kRef, R"(["d",7])", "err:invalid length 2, expected struct LostVolumeRef with 3 elements"},
      {"record empty array", &kRef, "[]", "err:invalid length 0, expected struct LostVolumeRef with 3 elements"},
      {"record array too long", &kRef, R"(["d",7,8,9])", "err:invalid length 4, expected fewer elements in array"},
      {"record array element of wrong type", &kRef, R"(["d","7",8])", "err:invalid type: string \"7\", expected u64"},
      {"record of wrong type", &kRef, R"("d")", "err:invalid type: string \"d\", expected struct LostVolumeRef"},
      {"record null", &kRef, "null", "err:invalid type: null, expected struct LostVolumeRef"},
      {"optional fields absent", &kOuter, R"({"flag":true})", "ok:none,true,none"},
      {"optional fields null", &kOuter, R"({"active":null,"flag":false,"ref":null})", "ok:none,false,none"},
      {"optional fields given", &kOuter, R"({"active":{"glm":null},"flag":true,"ref":["d",1,2]})", "ok:glm,true,d@1+2"},
      {"optional field still checked", &kOuter, R"({"active":"x","flag":true})", "err:unknown variant `x`, expected `deepseek` or `glm`"},
      {"nested record reason", &kOuter, R"({"flag":true,"ref":["d",1]})", "err:invalid length 2, expected struct LostVolumeRef with 3 elements"},
      {"array form takes null for optionals", &kOuter, R"([null,true,null])", "ok:none,true,none"},
      {"array form needs every field", &kOuter, R"([null,true])", "err:invalid length 2, expected struct Outer with 3 elements"},
      {"array of records", &kRefs, R"([["a",0,1],{"devicePath":"b","offset":2,"size":3}])", "ok:a@0+1;b@2+3;"},
      {"array of records, bad element", &kRefs, R"([["a",0,1],["b"]])", "err:invalid length 1, expected struct LostVolumeRef with 3 elements"},
      {"array is capped", &kRefs, R"([["a",0,1],["a",0,1],["a",0,1]])", "err:invalid length 3, expected at most 2 elements"},
      {"array refuses a map", &kRefs, "{}", "err:invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = json_parse_strict(c.json);
    // A failed assertion ends the whole test, not just this row, which is needed because the next
    // line dereferences the parsed value.
    ASSERT_TRUE(parsed) << parsed.error();
    std::string got = (*c.reader)(*parsed);
    if (c.expect) {
      EXPECT_EQ(got, c.expect);
    } else {
      // The echoed value is cut short, at a character boundary.
      EXPECT_LT(got.size(), 200u) << got;
      // The closing quote comes before the dots, which shows that the shortened text is still
      // quoted and the expected type still follows it.
      EXPECT_NE(got.find("\"..., expected u64"), std::string::npos) << got;
    }
  }
}

// The Json value is built directly from the string, so the text reaches the reason without passing
// through the parser.
TEST(JsonRead, LongTextInReasonIsCutAtCharacterBoundary) {
  std::string s;
  // This makes 200 bytes in which each character starts at an even offset, so a cut that counted
  // bytes alone and fell on an odd offset would split a character.
  for (int i = 0; i < 100; ++i) s += "\xC3\xA9";  // é, two bytes each
  std::string reason = read_u64(Json(s)).error();
  EXPECT_NE(reason.find("..."), std::string::npos);
  // json_dump would have replaced a broken sequence with U+FFFD.
  EXPECT_EQ(reason.find("\xEF\xBF\xBD"), std::string::npos) << reason;
}

TEST(JsonRead, StrictParse) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // nullptr: parses
    // Set for the rows where only the start of the reason is fixed; the wording after it is not
    // compared.
    bool error_is_prefix = false;
  };
  const Case cases[] = {
      {"plain object", R"({"a":1,"b":{"a":2}})", nullptr},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", nullptr},
      {"duplicate at top", R"({"a":1,"a":2})", "duplicate field `a`"},
      {"duplicate nested", R"({"x":[{"k":1,"j":2,"k":3}]})", "duplicate field `k`"},
      {"depth at the limit", std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), nullptr},
      {"too deep", std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
       "nesting deeper than 256 levels"},
      {"very deep input stops early", std::string(1'000'000, '['), "nesting deeper than 256 levels"},
      {"syntax error without library prefix", "{\"a\":}", "parse error at line 1, column 6: syntax error", true},
      {"trailing garbage", "1 2", "parse error at line 1, column 3: syntax error", true},
      {"invalid UTF-8 in a string", "\"\xFF\"", "parse error", true},
      {"empty input", "", "parse error", true},
      {"a NUL after the value", std::string("{}\0\x11", 4), "parse error at line 1, column 3: syntax error: a NUL byte"},
      {"a NUL inside a string", std::string("{\"a\":\n\"b\0c\"}", 12), "parse error at line 2, column 3: syntax error: a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = json_parse_strict(c.text);
    // This is tested first because prefix rows also have a non-null error and would otherwise be
    // compared in full. rfind with position 0 can match only at the very start, so a result of 0
    // means the reason begins with the expected text.
    if (c.error_is_prefix) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    } else if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  auto ok = json_parse_strict(R"({"b":[1,2.5,"x",null,true],"a":{}})");
  ASSERT_TRUE(ok);
  // The dump lists "a" before "b" although the input had them the other way round: object keys
  // come out sorted, while array elements keep their order.
  EXPECT_EQ(json_dump(*ok), R"({"a":{},"b":[1,2.5,"x",null,true]})");
}

// The assisted analysis's texts (provider replies, its cache and settings)
// also refuse a byte-order mark; every other rule, the depth cap and the
// refusal of numbers no double holds among them, is the same for both.
TEST(JsonRead, OutsideTextOptions) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string text;
    const char* plain;    // nullptr: parses; else the start of the reason
    const char* outside;  // the same with JsonParseOptions::outside_text()
  };
  // Only a leading mark matters: inside a string it is ordinary text under both settings. A mark
  // alone fails both ways for different reasons, since the plain parse skips it and finds nothing
  // left, while the outside rules refuse the mark itself. -1e-999 is accepted because it rounds to
  // zero, whereas 1e999 has no finite double.
  const Case cases[] = {
      {"plain object", R"({"a":1.5e300})", nullptr, nullptr},
      {"byte-order mark", bom + R"({"a":1})", nullptr, "expected value at line 1 column 1"},
      {"byte-order mark alone", bom, "parse error", "expected value at line 1 column 1"},
      {"mark inside a string", R"({"a":")" + bom + R"("})", nullptr, nullptr},
      {"number too large", R"({"a":1e999})", "number overflow", "number overflow"},
      {"number too small to be nonzero", R"({"a":-1e-999})", nullptr, nullptr},
      {"duplicate key", R"({"claim":"a","claim":"b"})", "duplicate field `claim`", "duplicate field `claim`"},
      {"too deep", std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
       "nesting deeper than 256 levels", "nesting deeper than 256 levels"},
      {"trailing text", R"({"a":1} x)", "parse error at line 1, column 9", "parse error at line 1, column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row runs under both settings, so a rule that should be common to them cannot change for
    // one unnoticed.
    for (const bool outside : {false, true}) {
      const char* want = outside ? c.outside : c.plain;
      auto r = outside ? json_parse_strict(c.text, JsonParseOptions::outside_text()) : json_parse_strict(c.text);
      if (!want) {
        EXPECT_TRUE(r) << outside << " " << r.error();
      } else {
        ASSERT_FALSE(r) << outside;
        EXPECT_EQ(r.error().rfind(want, 0), 0u) << outside << " " << r.error();
      }
    }
  }
}

// A record whose trailing fields may be left out of its array form.
TEST(JsonRead, RecordWithOptionalTail) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  };
  // With a minimum of 2 and a full count of 3, arrays of two or three values are read. One value
  // is refused with a reason that names the full count, 3, and not the minimum; four values get
  // the "fewer elements" reason. The object form has no length to check, so only a missing
  // required key or a bad value refuses it.
  const Case cases[] = {
      {R"(["a",1,"x"])", nullptr},
      {R"(["a",1])", nullptr},
      {R"(["a"])", "invalid length 1, expected struct Item with 3 elements"},
      {R"(["a",1,"x",2])", "invalid length 4, expected fewer elements in array"},
      {R"({"name":"a","size":1})", nullptr},
      {R"({"size":1})", "missing field `name`"},
      {R"({"name":"a","size":1,"note":5})", "invalid type: integer `5`, expected a string"},
      {R"(7)", "invalid type: integer `7`, expected struct Item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json_parse_strict(c.json);
    ASSERT_TRUE(v);
    // The lambda is called on the spot so that KD_TRY_ASSIGN has a function returning ReadResult
    // to leave; the test body returns void and could not pass a reason on.
    auto read = [&]() -> ReadResult<std::optional<std::string>> {
      KD_TRY_ASSIGN(auto r, RecordReader::open(*v, "Item", 3, 2));
      KD_TRY_ASSIGN(auto name, r.text(0, "name"));
      KD_TRY_ASSIGN(auto size, r.u64(1, "size"));
      (void)name;
      (void)size;
      // The size was read just above, so find must see it too, in the object form by key and in
      // the array form by index.
      EXPECT_EQ(r.find(1, "size") != nullptr, true);
      // For ["a",1] index 2 lies past the end of the array, which counts as absent and gives an
      // empty optional, not a failure.
      return r.optional(2, "note", read_text);
    }();
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    } else {
      EXPECT_TRUE(read) << read.error();
    }
  }
}

TEST(JsonRead, CommandArgumentTexts) {
  using Get = std::function<std::string(const CommandArgs&)>;
  // Reads a required argument, so an absent key is an error here, while the next reader takes the
  // same absence as "none".
  const Get mb = [](const CommandArgs& a) {
    return show<uint64_t>(a.u64("mbPerSec"), [](uint64_t x) { return std::to_string(x); });
  };
  const Get lost = [](const CommandArgs& a) {
    return show<std::optional<Ref>>(a.optional("lostVolume", read_ref),
                                    [](const std::optional<Ref>& r) { return r ? show_ref(*r) : "none"; });
  };
  const Get two = [](const CommandArgs& a) {  // arguments read in order; the first failure decides
    auto r = [&]() -> ReadResult<std::string> {
      // A failure here returns before deepScan is looked at. With {"deepScan":"yes"} the rejection
      // is therefore the missing volumePath, although deepScan has the wrong type as well.
      KD_TRY_ASSIGN(auto path, a.text("volumePath"));
      KD_TRY_ASSIGN(bool deep, a.boolean("deepScan"));
      return path + (deep ? "+deep" : "");
    }();
    return show<std::string>(r, [](auto& s) { return s; });
  };
  struct Case {
    const char* command;
    const Get* get;
    const char* args;
    const char* expect;
  };
  // Arguments that are not an object, such as [80] or null, act as if no key were given: a
  // required argument gets the missing-key text and an optional one reads as "none". A key present
  // with null differs for a required argument: it was found, so the reader refuses the null and
  // the invalid-args text results.
  const Case cases[] = {
      {"set_scan_speed_limit", &mb, R"({"mbPerSec":80})", "ok:80"},
      {"set_scan_speed_limit", &mb, R"({"mbPerSec":-1})",
       "err:invalid args `mbPerSec` for command `set_scan_speed_limit`: invalid value: integer `-1`, expected u64"},
      {"set_scan_speed_limit", &mb, R"({"mbPerSec":1.5})",
       "err:invalid args `mbPerSec` for command `set_scan_speed_limit`: invalid type: floating point `1.5`, expected u64"},
      {"set_scan_speed_limit", &mb, R"({})", "err:command set_scan_speed_limit missing required key mbPerSec"},
      {"set_scan_speed_limit", &mb, R"({"mbPerSec":null})",
       "err:invalid args `mbPerSec` for command `set_scan_speed_limit`: invalid type: null, expected u64"},
      {"set_scan_speed_limit", &mb, R"([80])", "err:command set_scan_speed_limit missing required key mbPerSec"},
      {"set_scan_speed_limit", &mb, R"(null)", "err:command set_scan_speed_limit missing required key mbPerSec"},
      {"recover_files", &lost, R"({})", "ok:none"},
      {"recover_files", &lost, R"({"lostVolume":null})", "ok:none"},
      {"recover_files", &lost, R"(null)", "ok:none"},
      {"recover_files", &lost, R"({"lostVolume":["d",1,2]})", "ok:d@1+2"},
      {"recover_files", &lost, R"({"lostVolume":["d",1]})",
       "err:invalid args `lostVolume` for command `recover_files`: invalid length 2, expected struct LostVolumeRef with 3 elements"},
      {"scan_disk", &two, R"({"volumePath":"E:\\"})", "err:command scan_disk missing required key deepScan"},
      {"scan_disk", &two, R"({"deepScan":"yes"})", "err:command scan_disk missing required key volumePath"},
      {"scan_disk", &two, R"({"volumePath":1,"deepScan":"yes"})",
       "err:invalid args `volumePath` for command `scan_disk`: invalid type: integer `1`, expected a string"},
      {"scan_disk", &two, R"({"volumePath":"/dev/sda1","deepScan":true})", "ok:/dev/sda1+deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto args = json_parse_strict(c.args);
    ASSERT_TRUE(args);
    // CommandArgs keeps a pointer to the parsed arguments, so args must stay alive while the
    // getter runs. No deferred arrays are passed, so every lookup goes to the parsed object.
    EXPECT_EQ((*c.get)(CommandArgs(c.command, *args)), c.expect);
  }
  // This text depends only on the command's name and needs no CommandArgs, so it is checked
  // outside the table.
  EXPECT_EQ(command_not_found_text("nope"), "Command nope not found");
}

}  // namespace
}  // namespace kd
