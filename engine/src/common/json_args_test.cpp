// A call's arguments with their large arrays left as text: the grammar check
// agrees with the strict parser on what is JSON, deferred arrays are counted
// and read element by element, the rest is parsed as before, a key given
// twice is refused, a NUL is found in the element that holds it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/json_args.h"
#include "common/json_read.h"

namespace kd {
namespace {

constexpr DeferLimits kAll{0, 0};  // every array deferred

TEST(JsonSkimmer, AgreesWithTheParserOnWhatIsJson) {
  const std::string deep_ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string too_deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  const std::string texts[] = {
      "0", "-0", "-12.5e+7", "1E3", "01", "-", "1.", ".5", "1e", "+1", "true", "tru", "nul", "null ",
      "\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\\u00e9\"", "\"\\x\"", "\"\\u12g4\"", "\"a\tb\"", std::string("\"a\0b\"", 5),
      "\"unterminated", "[1,2,]", "[,1]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "{\"a\":[{\"b\":{}}]}",
      "[] []", "  [ ]  ", deep_ok, too_deep,
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    JsonSkimmer skim(t);
    size_t pos = 0;
    auto span = skim.value(pos);
    const bool skimmed = span && pos == t.size();
    EXPECT_EQ(skimmed, json_parse_strict(t).has_value());
    if (skimmed) {
      EXPECT_EQ(json_parse_strict(span->of(t)).value(), json_parse_strict(t).value());
    }
  }
}

TEST(CallArguments, LargeArraysStayTextAndAreReadOneByOne) {
  const std::string text =
      R"( {"volumePath":"/dev/sda1", "files":[{"name":"a"} , [1,2], "x\u0000y", {"name":"b","name":"c"}], "n":7,)"
      R"( "empty":[] } )";
  auto parsed = parse_call_arguments(SharedText::of(text), std::nullopt, kAll);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->args, Json::parse(R"({"volumePath":"/dev/sda1","n":7})"));
  ASSERT_TRUE(parsed->deferred);
  const DeferredArray* files = parsed->deferred->find("files");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 4u);
  EXPECT_EQ(files->first_nul(), 2u);
  ASSERT_TRUE(parsed->deferred->find("empty"));
  EXPECT_EQ(parsed->deferred->find("empty")->size(), 0u);
  DeferredArray::Reader reader(*files);
  auto a = reader.next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, Json::parse(R"({"name":"a"})"));
  auto b = reader.next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, Json::parse("[1,2]"));
  auto c = reader.next();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(**c, Json(std::string("x\0y", 3)));
  // An element the grammar lets through and the parser refuses fails alone.
  auto d = reader.next();
  ASSERT_TRUE(d);
  ASSERT_FALSE(*d);
  EXPECT_EQ(d->error(), "duplicate field `name`");
  EXPECT_FALSE(reader.next());

  // Read through the command's arguments as if it were in them.
  CommandArgs args("recover_files", parsed->args, parsed->deferred.get());
  EXPECT_TRUE(args.deferred("files"));
  auto whole = args.get("files", [](const Json& v) -> ReadResult<size_t> { return v.size(); });
  EXPECT_FALSE(whole);  // the whole array holds the duplicate key
  EXPECT_EQ(whole.error(), "invalid args `files` for command `recover_files`: duplicate field `name`");
}

TEST(CallArguments, RefusalsAndSmallCalls) {
  struct Row {
    std::string text;
    std::string error;  // empty: read
  };
  const Row rows[] = {
      {R"({"a":[1],"a":[2]})", "duplicate field `a`"},
      {R"({"a":[1]} x)", "syntax error at byte 10: unexpected text after the value"},
      {R"({"a":[1,]})", "syntax error at byte 8: expected a value"},
      {R"({"a":[1])", "syntax error at byte 8: expected ',' or '}', found the end of the text"},
      {R"([1,2])", ""},  // not an object: given as it is
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto p = parse_call_arguments(SharedText::of(r.text), std::nullopt, kAll);
    if (r.error.empty()) {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(p->args, Json::parse(r.text));
      EXPECT_FALSE(p->deferred);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), r.error);
    }
  }
  // Below the limits a call is parsed whole, by the parser's own rules.
  auto small = parse_call_arguments(SharedText::of(R"({"files":[1,2,3]})"));
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->deferred);
  EXPECT_EQ(small->args, Json::parse(R"({"files":[1,2,3]})"));
  EXPECT_EQ(parse_call_arguments(SharedText::of("{")).error(), json_parse_strict("{").error());
}

// A text that arrives a few bytes at a time from another thread.
class Trickle final : public JsonArrival {
 public:
  explicit Trickle(size_t size) : size_(size) {
    feeder_ = std::thread([this] {
      for (size_t at = 0; at < size_;) {
        at = std::min(at + 7, size_);
        std::lock_guard<std::mutex> lock(mu_);
        arrived_ = at;
        cv_.notify_all();
      }
    });
  }
  ~Trickle() override { feeder_.join(); }
  size_t wait_for(size_t pos) const override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return arrived_ > pos || arrived_ == size_; });
    return arrived_;
  }

 private:
  size_t size_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t arrived_ = 0;
  std::thread feeder_;
};

std::string described(const Expected<ParsedArguments, std::string>& a) {
  if (!a) return "refused: " + a.error();
  std::string out = json_dump(a->args);
  if (a->deferred) {
    for (const auto& [key, array] : a->deferred->arrays) {
      out += " " + key + "=" + std::string(array.text()) + " n=" + std::to_string(array.size()) +
             " nul=" + (array.first_nul() ? std::to_string(*array.first_nul()) : "-");
    }
  }
  return out;
}

// What the two walks gave (the members of the whole text, then the arguments
// walked again), as text.
std::string two_walks(const SharedText& text) {
  auto members = json_object_members(text.text, JsonSpan{0, text.text.size()});
  if (!members) return "refused: " + members.error();
  std::string out;
  for (const auto& [key, span] : *members) {
    out += key + "@" + std::to_string(span.begin) + "-" + std::to_string(span.end) + " ";
    if (key == "args") out += described(parse_call_arguments(text, span, kAll)) + " ";
  }
  return out;
}

std::string one_walk(const Expected<CallText, std::string>& call) {
  if (!call) return "refused: " + call.error();
  std::string out;
  for (const auto& [key, span] : call->members) {
    out += key + "@" + std::to_string(span.begin) + "-" + std::to_string(span.end) + " ";
    if (key == "args") out += described(*call->args) + " ";
  }
  return out;
}

// The call's text read in one walk (also while it arrives) gives what the
// members' walk and then the arguments' walk gave: the same refusals, in
// the same order, and the same nesting limit (counted from the whole text).
TEST(CallText, OneWalkReadsWhatTwoDid) {
  const auto nested = [](size_t levels) {
    return R"({"cmd":"x","args":{"files":[)" + std::string(levels, '[') + std::string(levels, ']') + "]}}";
  };
  const std::string texts[] = {
      R"( {"cmd":"recover_files","args":{"files":[{"a":1},[2],"x\u0000y"],"n":7,"e":[]},"other":[1,2]} )",
      R"({"args":{"a":1,"a":2},"cmd":"x"})",       // a key twice in the arguments: they are refused
      R"({"args":{"a":1,"a":2},"cmd":"x",})",      // ... but a grammar error after it refuses the text
      R"({"args":{"a":1e999,"b":2},"cmd":"x"})",   // a value the parser refuses
      R"({"cmd":"x","args":{"f":[1,2,]}})",
      R"({"cmd":"x","cmd":"y","args":{}})",
      R"({"args":[1,2],"cmd":"x"})",               // arguments that are not an object
      R"({"cmd":"x","args":{"f":[1]}} [])",
      R"([{"cmd":"x"}])",
      nested(kMaxJsonDepth - 2), nested(kMaxJsonDepth - 1),
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.substr(0, 80));
    const SharedText text = SharedText::of(t);
    const std::string expected = two_walks(text);
    EXPECT_EQ(one_walk(read_call_text(text, "args", kAll)), expected);
    Trickle arriving(t.size());
    EXPECT_EQ(one_walk(read_call_text(text, "args", kAll, &arriving)), expected);
  }
  EXPECT_EQ(two_walks(SharedText::of(nested(kMaxJsonDepth - 2))).find("refused"), std::string::npos);
  EXPECT_EQ(two_walks(SharedText::of(nested(kMaxJsonDepth - 1))).find("refused"), 0u);
}

}  // namespace
}  // namespace kd
