/*
 * Runs validate_reply on hand-written replies and compares the lists or the error it gives. One
 * test sends a single fenced reply with thirteen hypotheses, four to be accepted and nine
 * rejected, and then pins the text of serialize_validated. The other covers replies that fail as a
 * whole, replies that give two empty lists, and a call with no known ids.
 */
#include "llm/validate.h"

#include <gtest/gtest.h>

namespace kd::llm {
namespace {

const std::vector<std::string> kIds = {"e1", "e2"};

// The arguments are pasted in without escaping, so claim and conf must hold no quotes or
// backslashes, and refs must already be a JSON array.
std::string hyp(const std::string& claim, const std::string& conf, const std::string& refs) {
  return "{\"claim\":\"" + claim + "\",\"confidence\":\"" + conf + "\",\"evidence_refs\":" + refs + "}";
}

TEST(ValidateReply, SortsEveryHypothesisWithItsReason) {
  // These lengths lie on either side of kMaxClaimChars. The 500-character claim is sent with three
  // spaces around it, so it passes only if trimming comes before counting.
  const std::string c500(500, 'a');
  const std::string c501(501, 'b');
  // Besides the hypotheses, the reply carries the unknown keys "note" and "x", which must not make
  // it fail. The record for "g" leaves out evidence_refs altogether, and the one for "j" is an
  // array instead of an object.
  const std::string reply = "Here you go:\n```json\n{\"note\":1,\"hypotheses\":[" +
                            hyp("  Photos copied from a phone  ", " High ", "[\" e1 \",\"e2\",\"e1\"]") + "," +
                            hyp("   ", "bogus", "[]") + "," + hyp(c501, "low", "[\"e1\"]") + "," +
                            hyp("  " + c500 + " ", "MEDIUM", "[\"e2\"]") + "," + hyp("c", "very high", "[\"e1\"]") +
                            "," + hyp("d", "HIGHEST", "[\"e1\"]") + "," + hyp("e", "", "[\"e1\"]") + "," +
                            hyp("f", "low", "[\"  \",\"\"]") + "," + "{\"claim\":\"g\",\"confidence\":\"low\"}," +
                            hyp("h", "low", "[\"E1\"]") + "," + hyp("i", "low", "[\"e1\",\"e9\"]") + "," +
                            "[\"j\",\"low\",[\"e2\"]]," + "{\"claim\":\"\u00e8 \u4e2d\",\"confidence\":\"low\",\"evidence_refs\":[\"e1\"],\"x\":null}" +
                            "]}\n```\nHope it helps.";
  const auto v = validate_reply(reply, kIds);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->accepted.size(), 4u);
  EXPECT_EQ(v->accepted[0].claim, "Photos copied from a phone");
  EXPECT_EQ(v->accepted[0].confidence, Confidence::High);
  // The padded " e1 " is trimmed and the second "e1" stays, since citations are not merged.
  EXPECT_EQ(v->accepted[0].evidence_refs, (std::vector<std::string>{"e1", "e2", "e1"}));
  EXPECT_EQ(v->accepted[1].claim, c500);
  // This record came as a bare array, so its values were taken by position.
  EXPECT_EQ(v->accepted[2].claim, "j");
  EXPECT_EQ(v->accepted[3].claim, "\u00e8 \u4e2d");
  // The pairs stand in reply order because the loop below compares by index; the first claim is
  // empty since only spaces were sent.
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {"", "no_claim"},           {c501, "claim_too_long"},    {"c", "unknown_confidence"},
      {"d", "unknown_confidence"}, {"e", "unknown_confidence"}, {"f", "no_evidence"},
      {"g", "no_evidence"},       {"h", "unknown_evidence"},   {"i", "unknown_evidence"},
  };
  // The sizes must agree before the loop, which indexes both lists with the same i.
  ASSERT_EQ(v->rejected.size(), rejected.size());
  for (size_t i = 0; i < rejected.size(); ++i) {
    EXPECT_EQ(v->rejected[i].claim, rejected[i].first) << i;
    EXPECT_EQ(v->rejected[i].reason, rejected[i].second) << i;
  }
  EXPECT_EQ(serialize_validated({{{"c", Confidence::Medium, {"e1"}}}, {{"", "no_claim"}}}),
            R"({"accepted":[{"claim":"c","confidence":"medium","evidence_refs":["e1"]}],"rejected":[{"claim":"","reason":"no_claim"}]})");
}

TEST(ValidateReply, FailuresOfTheWholeReply) {
  struct Case {
    std::string reply;
    // Only the start of the message is compared, so most cases leave the parser's or reader's own
    // wording open.
    std::string error_prefix;
  } cases[] = {
      {"no braces at all", "the reply contains no JSON object"},
      {"} before {", "the reply contains no JSON object"},
      {"", "the reply contains no JSON object"},
      {"a stray { here, then {\"hypotheses\":[]}", "invalid JSON: "},
      {"{\"hypotheses\":[]} {\"hypotheses\":[]}", "invalid JSON: "},
      {"{\"hypotheses\":[{\"claim\":\"a\",\"evidence_refs\":null}]}", "invalid JSON: "},
      {"{\"hypotheses\":[{\"claim\":\"a\",\"claim\":\"b\"}]}", "invalid JSON: duplicate field `claim`"},
      {"{\"hypotheses\":{}}", "invalid JSON: "},
      {"{\"hypotheses\":[{\"claim\":5}]}", "invalid JSON: "},
      {"{\"hypotheses\":[[\"a\",\"low\",[\"e1\"],4]]}", "invalid JSON: invalid length 4, expected fewer elements in array"},
  };
  // The stray-brace and two-object cases fail because the slice runs from the first opening brace
  // to the last closing one and takes in whatever lies between.
  for (const auto& c : cases) {
    const auto v = validate_reply(c.reply, kIds);
    ASSERT_FALSE(v) << c.reply;
    EXPECT_TRUE(v.error().starts_with(c.error_prefix)) << c.reply << " -> " << v.error();
  }
  // No list, an empty list and an object with only an unrelated key all count as valid answers
  // without hypotheses.
  for (const char* empty : {"{}", "{\"hypotheses\":[]}", "x {\"other\":[1]} y"}) {
    const auto v = validate_reply(empty, kIds);
    ASSERT_TRUE(v) << empty;
    EXPECT_TRUE(v->accepted.empty() && v->rejected.empty());
  }
  // With no ids sent, every hypothesis that reaches the citation test fails it.
  const auto none = validate_reply("{\"hypotheses\":[" + hyp("a", "low", "[\"e1\"]") + "]}", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rejected.at(0).reason, "unknown_evidence");
}

}  // namespace
}  // namespace kd::llm
