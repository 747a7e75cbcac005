#include "llm/payload.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/crypto.h"
#include "llm/money.h"
#include "llm/reply_cache.h"
#include "testing/test_support.h"

namespace kd::llm {
namespace {

TEST(EvidencePayload, BytesAndDigestOfAFixture) {
  const EvidencePayload p = build_evidence_payload({{"e1", "a.txt", "document", 10, std::nullopt}}, true);
  EXPECT_EQ(p.payload, "{\"evidence\":[{\"id\":\"e1\",\"text\":\"a.txt \u00b7 document \u00b7 10 bytes\"}]}");
  // Worked out independently (python3 hashlib) from the bytes above.
  EXPECT_EQ(p.payload_sha256, "d56f58a301db6ba63765f1f0f31673578abba29a171ab4a0574cb782b5c884cd");
  EXPECT_EQ(analysis_cache_key(LlmProvider::Glm, "glm-4.7", p.payload),
            "1253cd848452a23c7852cd5730ec922fa1531bdb1644461602243d13d120bf21");
  EXPECT_EQ(p.evidence_ids, std::vector<std::string>{"e1"});
  EXPECT_EQ(p.redactions, 0u);
  EXPECT_EQ(kSystemPrompt.size(), 563u);
}

TEST(EvidencePayload, EscapesExtractsAndRedactionCounts) {
  const std::vector<AnalyzeItem> items = {
      {"x\"1", "q\"\t\u00e9", "doc", 0, std::string("  ok\x01/\x7f")},
      {"e2", "mail a@b.co", "text", 5, std::string(" \u3000\t ")},  // blank extract adds nothing
      {"e3", "n", "k", 1, std::nullopt},
  };
  const EvidencePayload with = build_evidence_payload(items, true);
  EXPECT_EQ(with.payload,
            "{\"evidence\":[{\"id\":\"x\\\"1\",\"text\":\"q\\\"\\t\u00e9 \u00b7 doc \u00b7 0 bytes\\n  ok\\u0001/\x7f\"},"
            "{\"id\":\"e2\",\"text\":\"mail [EMAIL] \u00b7 text \u00b7 5 bytes\"},"
            "{\"id\":\"e3\",\"text\":\"n \u00b7 k \u00b7 1 bytes\"}]}");
  EXPECT_EQ(with.redactions, 1u);
  EXPECT_EQ(with.payload_sha256, sha256_hex(with.payload));
  // Without the extracts flag every extract is ignored.
  const EvidencePayload without = build_evidence_payload(items, false);
  EXPECT_EQ(without.payload.find("ok"), std::string::npos);
  // Order matters: another order is another payload and another key.
  const std::vector<AnalyzeItem> swapped = {items[1], items[0], items[2]};
  const EvidencePayload other = build_evidence_payload(swapped, true);
  EXPECT_NE(other.payload_sha256, with.payload_sha256);
  const auto key = analysis_cache_key(LlmProvider::Glm, "m", with.payload);
  EXPECT_NE(key, analysis_cache_key(LlmProvider::Glm, "m", other.payload));
  EXPECT_NE(key, analysis_cache_key(LlmProvider::Deepseek, "m", with.payload));
  EXPECT_NE(key, analysis_cache_key(LlmProvider::Glm, "m ", with.payload));
}

TEST(EvidencePayload, ExtractIsRedactedWholeThenCut) {
  // 1996 characters before an address that crosses the 2000th character.
  std::string extract = "  " + std::string(1992, 'z') + "\U0001F600 mario.rossi@example.com and more";
  const EvidencePayload p = build_evidence_payload({{"e", "f", "k", 1, extract}}, true);
  EXPECT_EQ(p.payload.find("mario"), std::string::npos);
  EXPECT_EQ(p.payload.find("example"), std::string::npos);
  EXPECT_EQ(p.redactions, 0u);  // the token did not fit whole, so it was dropped
  // Leading blanks and the emoji count as characters: 1996 kept before the token.
  const std::string tail = "\\n  " + std::string(1992, 'z') + "\U0001F600 \"}]}";
  EXPECT_TRUE(p.payload.ends_with(tail)) << p.payload.substr(p.payload.size() - 40);
}

TEST(Money, CostExamplesAndTheLimitEdge) {
  const ProviderSettings prices{"https://x", "m", 0.27, 1.10};
  EXPECT_EQ(estimate_cost_micro_usd(1000, prices), 1461u);  // 521 tokens: 1460.67 rounded
  EXPECT_EQ(reply_cost_micro_usd(700, 300, prices), 519u);
  LlmSettings s = default_llm_settings();
  EXPECT_EQ(spend_limit_micro_usd(s), 5000000u);
  s.spend_limit_usd = 0.0000019;
  EXPECT_EQ(spend_limit_micro_usd(s), 1u);  // fraction dropped
  s.spend_limit_usd = 1e300;
  EXPECT_EQ(spend_limit_micro_usd(s), std::numeric_limits<uint64_t>::max());
  s.spend_limit_usd = -1;
  EXPECT_EQ(spend_limit_micro_usd(s), 0u);
  // Half away from zero: 0.5 micro-USD of output rounds up.
  EXPECT_EQ(reply_cost_micro_usd(0, 1, {"", "", 0, 0.5}), 1u);
  EXPECT_EQ(reply_cost_micro_usd(0, 1, {"", "", 0, 0.49}), 0u);
  EXPECT_EQ(estimate_cost_micro_usd(0, {"", "", 0, 0.0004}), 0u);  // 0.48 rounds to 0 and passes a 0 limit
  EXPECT_EQ(reply_cost_micro_usd(0xFFFFFFFFu, 0xFFFFFFFFu, {"", "", 1e300, 1e300}),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(to_micro_usd(std::nan("")), 0u);
  EXPECT_EQ(saturating_add(std::numeric_limits<uint64_t>::max() - 1, 5), std::numeric_limits<uint64_t>::max());
}

TEST(ReplyCache, ReadingRulesAndSpend) {
  kd::testing::TempDir dir;
  const auto line = [](const std::string& key, uint64_t cost) {
    return cache_line({key, "glm", "m", "analysis-v1", "{\"hypotheses\":[]}", 1, 2, cost, 3});
  };
  const std::string k1(64, 'a'), k2(64, 'b'), k3(64, 'c');
  // A missing file is an empty cache.
  auto empty = load_reply_cache(dir.path(), k1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(spent_micro_usd(*empty), 0u);
  EXPECT_EQ(find_cached_reply(*empty, k1), nullptr);

  std::string text = line(k1, 100) + "\r\n" + "   \n" + line(k2, 7);
  text.insert(text.size() - 1, "\r");  // CRLF on the second entry
  text += line(k1, 250);                 // a later line for k1 wins
  text += "{\"key\":\"" + k3 + "\",\"provider\":\"glm\"},\n";                 // trailing comma / missing keys
  text += "[\"" + k3 + "\",\"glm\",\"m\",\"analysis-v1\",\"r\",-1,0,5,0]\n";  // negative count
  text += "[\"" + k3 + "\",\"glm\",\"m\",\"analysis-v1\",\"r\",1,0,5000,0]";  // array form, no final line feed
  kd::testing::write_file(dir / "llm-cache.jsonl", text);
  const auto c = load_reply_cache(dir.path(), k1);
  ASSERT_TRUE(c) << c.error();
  ASSERT_NE(find_cached_reply(*c, k1), nullptr);
  EXPECT_EQ(find_cached_reply(*c, k1)->cost_micro_usd, 250u);
  EXPECT_EQ(find_cached_reply(*c, k2), nullptr);  // only the wanted key is kept whole
  EXPECT_EQ(spent_micro_usd(*c), 250u + 7u + 5000u);

  // Appending after a last line without its line feed starts a line of its own.
  ASSERT_TRUE(append_cache_entry(*c, {std::string(64, 'd'), "deepseek", "x", "analysis-v1", "r\n\"", 0, 0, 1, 9}));
  EXPECT_EQ(spent_micro_usd(*load_reply_cache(dir.path(), k1)), 250u + 7u + 5000u + 1u);
  EXPECT_EQ(load_reply_cache(dir.path(), std::string(64, 'd'))->wanted->response, "r\n\"");

  // Invalid UTF-8 anywhere fails the whole read.
  kd::testing::write_file(dir / "llm-cache.jsonl", line(k1, 1) + "\xff\xfe\n");
  EXPECT_EQ(load_reply_cache(dir.path(), k1).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(cache_line({"k", "glm", "m", "v", "r", 1, 2, 3, 4}),
            "{\"key\":\"k\",\"provider\":\"glm\",\"model\":\"m\",\"prompt_version\":\"v\",\"response\":\"r\","
            "\"prompt_tokens\":1,\"completion_tokens\":2,\"cost_micro_usd\":3,\"created_ms\":4}\n");
}

}  // namespace
}  // namespace kd::llm
