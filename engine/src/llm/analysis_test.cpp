/*
 * Runs whole analyses against a local chat server, with a real key store, settings and case
 * folder, and checks what is returned, sent, cached and logged. The fixture gives each test a case
 * log with one entry, known prices and a stored key; tests then change one thing and count
 * requests and log entries from that start. Since the server is shared by the suite, requests are
 * counted from a baseline taken in SetUp. The last test needs no fixture and covers only how
 * requests are read from JSON.
 */
#include "llm/analysis.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/crypto.h"
#include "forensics/audit_log.h"
#include "llm/case_gate.h"
#include "llm/key_store.h"
#include "llm/reply_cache.h"
#include "llm/settings.h"
#include "testing/chat_server.h"
#include "testing/keyring_session.h"

namespace kd::llm {
namespace {

using kd::testing::chat_completion_body;
using kd::testing::ChatAnswer;
using kd::testing::ChatServer;
using kd::testing::KeyringSession;

constexpr std::string_view kKey = "sk-analysis-test-key-42";
// The first claim cites f1 and f2, which request() contains; the second cites f9, which it does
// not. A run on this reply therefore gives one accepted and one rejected claim.
const std::string kGoodReply =
    R"({"hypotheses":[{"claim":"The photos were copied together","confidence":"medium","evidence_refs":["f1","f2"]},)"
    R"({"claim":"Made up","confidence":"high","evidence_refs":["f9"]}]})";

std::string text_of(const std::filesystem::path& p) {
  const auto b = kd::testing::read_file(p);
  return std::string(b.begin(), b.end());
}

// One keyring and one chat server for the suite; a fresh case folder and
// fresh settings per test.
class AnalysisTest : public ::testing::Test {
 protected:
  // The keyring session is borrowed from a shared instance, while the server belongs to this
  // suite. That is why only the server is deleted in the teardown.
  static void SetUpTestSuite() {
    session_ = &kd::testing::shared_keyring_session();
    server_ = new ChatServer();
  }
  static void TearDownTestSuite() {
    delete server_;
  }
  void SetUp() override {
    ASSERT_EQ(session_->error(), "");
    ASSERT_TRUE(server_->ok());
    // Removes what the previous test left in the app folder before settings and key are written
    // again, so a test may change or clear either.
    std::filesystem::remove_all(session_->app_dir());
    case_dir_ = std::make_unique<kd::testing::TempDir>();
    // An analysis needs an existing case log. This one entry is why log counts below are one
    // higher than the number of entries a test causes.
    auto log = forensics::open_audit_log(case_dir() / "audit.log");
    ASSERT_TRUE(log);
    ASSERT_TRUE(forensics::append_audit_entry(*log, "acquire.start", "case=C1 source=/dev/x length=1 image=i"));
    settings_ = default_llm_settings();
    settings_.active = LlmProvider::Glm;
    settings_.text_extracts = true;
    // The added path shows up in the request line, which proves that the configured base address
    // is used.
    settings_.glm.base_url = server_->base_url() + "/v4";
    settings_.glm.model = "glm-test";
    // With the 700 prompt and 300 completion tokens of the default answer, these prices give 700 x
    // 0.27 + 300 x 1.10 = 519 micro-USD, the cost expected in several tests.
    settings_.glm.input_price_usd_per_mtok = 0.27;
    settings_.glm.output_price_usd_per_mtok = 1.10;
    save();
    ASSERT_TRUE(save_api_key(LlmProvider::Glm, kKey));
    server_->answer_with(ChatAnswer{200, chat_completion_body(kGoodReply, 700, 300)});
    // Taken last, so that requests from earlier tests are left out of new_requests().
    requests_before_ = server_->request_count();
  }
  void save() { ASSERT_TRUE(save_llm_settings(settings_)); }
  std::filesystem::path case_dir() const { return case_dir_->path(); }
  size_t new_requests() const { return server_->request_count() - requests_before_; }
  // f1 carries an extract even when include_text is false, so a test can show that it stays out of
  // the payload. The mail address in it gives the redaction something to replace; f2 has no
  // extract at all.
  AnalyzeRequest request(bool include_text = false) const {
    return {case_dir().string(), LlmProvider::Glm,
            {{"f1", "IMG_0001.jpg", "image", 2048, std::string("Owner: mario.rossi@example.com")},
             {"f2", "IMG_0002.jpg", "image", 4096, std::nullopt}},
            include_text};
  }
  // Verifies the log on each read, so a test that counts entries also proves that the hashes still
  // hold.
  std::vector<forensics::AuditEntry> log_entries() const {
    const auto check = forensics::verify_audit_log(case_dir() / "audit.log");
    EXPECT_TRUE(check);
    // The message is evaluated only when the check fails, so the reason is read only if there is
    // one.
    EXPECT_FALSE(check->broken) << check->broken->reason;
    return check->entries;
  }

  static KeyringSession* session_;
  static ChatServer* server_;
  std::unique_ptr<kd::testing::TempDir> case_dir_;
  LlmSettings settings_;
  size_t requests_before_ = 0;
};
KeyringSession* AnalysisTest::session_ = nullptr;
ChatServer* AnalysisTest::server_ = nullptr;

// Follows one reply through all its traces: the request sent, the JSON answer, the cache line and
// the log entry. It then repeats the request under conditions that would refuse a fresh call.
TEST_F(AnalysisTest, FreshReplyThenCacheHit) {
  const auto r = run_analysis(request());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(new_requests(), 1u);
  const std::string sent = ChatServer::body_of(server_->requests().back());
  const Json body = Json::parse(sent);
  // The system prompt is message 0 and the payload message 1. The digest is recomputed from what
  // the server received, so it covers the exact text sent.
  const std::string payload = body["messages"][1]["content"];
  EXPECT_EQ(r->payload_sha256, sha256_hex(payload));
  EXPECT_EQ(body["messages"][0]["content"], std::string(kSystemPrompt));
  EXPECT_EQ(body["model"], "glm-test");
  EXPECT_EQ(payload.find("mario"), std::string::npos);  // no extract without includeText
  EXPECT_TRUE(server_->requests().back().starts_with("POST /v4/chat/completions HTTP/1.1\r\n"));

  // Compared as one string, which fixes the order of the members as well as their values.
  EXPECT_EQ(analyze_result_json(*r),
            "{\"provider\":\"glm\",\"model\":\"glm-test\",\"promptVersion\":\"analysis-v1\",\"payloadSha256\":\"" +
                r->payload_sha256 +
                "\",\"fromCache\":false,\"promptTokens\":700,\"completionTokens\":300,\"costMicroUsd\":519,"
                "\"redactions\":0,\"validated\":{\"accepted\":[{\"claim\":\"The photos were copied together\","
                "\"confidence\":\"medium\",\"evidence_refs\":[\"f1\",\"f2\"]}],"
                "\"rejected\":[{\"claim\":\"Made up\",\"reason\":\"unknown_evidence\"}]}}");

  const std::string cache = text_of(case_dir() / "llm-cache.jsonl");
  // The line reader gets the line without its closing newline.
  const auto line = read_cache_line(cache.substr(0, cache.size() - 1));
  ASSERT_TRUE(line) << cache;
  // The key is recomputed from the received payload, so this also shows that the text sent is the
  // text the cache is keyed on.
  EXPECT_EQ(line->key, analysis_cache_key(LlmProvider::Glm, "glm-test", payload));
  EXPECT_EQ(line->response, kGoodReply);
  EXPECT_EQ(line->cost_micro_usd, 519u);
  EXPECT_EQ(std::count(cache.begin(), cache.end(), '\n'), 1);

  auto entries = log_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].action, "llm.request");
  // Stops before the duration, the one part that differs from run to run.
  const std::string prefix = "provider=glm model=glm-test payload_sha256=" + r->payload_sha256 +
                             " outcome=ok prompt_tokens=700 completion_tokens=300 cost_micro_usd=519 accepted=1"
                             " rejected=1 duration_ms=";
  EXPECT_TRUE(entries[1].detail.starts_with(prefix)) << entries[1].detail;

  // The repeat needs no key, no prices and no spend room.
  ASSERT_TRUE(clear_api_key(LlmProvider::Glm));
  // Two zero prices and a zero limit would each refuse a fresh call, so success here proves that
  // the cache is consulted first.
  settings_.glm.input_price_usd_per_mtok = settings_.glm.output_price_usd_per_mtok = 0;
  settings_.spend_limit_usd = 0;
  save();
  const auto again = run_analysis(request());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(new_requests(), 1u);
  EXPECT_TRUE(again->from_cache);
  // The repeat costs nothing, though the token counts of the original call are still reported.
  EXPECT_EQ(again->cost_micro_usd, 0u);
  EXPECT_EQ(again->prompt_tokens, 700u);
  EXPECT_EQ(again->validated.accepted.size(), 1u);
  entries = log_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].action, "llm.cache_hit");
  // Compared in full: a hit logs no outcome, tokens or duration.
  EXPECT_EQ(entries[2].detail, "provider=glm model=glm-test payload_sha256=" + r->payload_sha256);
  EXPECT_EQ(std::count(cache.begin(), cache.end(), '\n'), 1);
}

// Each row spoils a good request or its settings and names the refusal expected. Some rows spoil
// two things at once to pin the order: 201 items with no active provider must report the item
// count, and text switched off with no extract left must report the setting.
TEST_F(AnalysisTest, GatesInOrder) {
  struct Case {
    std::function<void(AnalyzeRequest&, LlmSettings&)> change;
    std::string error;
  } cases[] = {
      {[](AnalyzeRequest& r, LlmSettings&) { r.items.clear(); }, "there is nothing to analyse"},
      {[](AnalyzeRequest& r, LlmSettings& s) { r.items.resize(201, r.items[0]); s.active.reset(); },
       "analyse at most 200 items at a time"},
      {[](AnalyzeRequest&, LlmSettings& s) { s.active.reset(); }, std::string(kAnalysisOff)},
      {[](AnalyzeRequest& r, LlmSettings&) { r.provider = LlmProvider::Deepseek; }, std::string(kAnalysisOff)},
      {[](AnalyzeRequest& r, LlmSettings& s) { r.include_text = true; s.text_extracts = false; r.items[0].extract.reset(); },
       "text extracts are off in settings"},
      {[](AnalyzeRequest& r, LlmSettings&) { r.include_text = true; },
       "the examiner has not consented to sending text for this case and model"},
      {[](AnalyzeRequest&, LlmSettings& s) { s.glm.input_price_usd_per_mtok = s.glm.output_price_usd_per_mtok = 0; },
       "enter the model prices in settings: without them the spend limit cannot be applied"},
      {[](AnalyzeRequest&, LlmSettings& s) { s.spend_limit_usd = 0.0001; },
       "the spend limit for this case would be exceeded; raise it in settings to continue"},
      {[](AnalyzeRequest& r, LlmSettings&) { r.case_dir += "/missing"; }, std::string(kNoCaseLog)},
  };
  const LlmSettings base = settings_;
  for (const auto& c : cases) {
    // Refusals write nothing, so the case folder and the key carry over.
    settings_ = base;
    AnalyzeRequest r = request();
    c.change(r, settings_);
    save();
    const auto res = run_analysis(r);
    ASSERT_FALSE(res) << c.error;
    EXPECT_EQ(res.error().text(), c.error);
    // A refusal must come before any cost: no request, no cache file, and a log that still holds
    // only its first entry.
    EXPECT_EQ(new_requests(), 0u) << c.error;
    EXPECT_FALSE(std::filesystem::exists(case_dir() / "llm-cache.jsonl"));
    EXPECT_EQ(log_entries().size(), 1u);
  }
  settings_ = base;
  save();
  // Checked after the loop because clearing the key would carry over into later rows. All other
  // gates pass here, which shows that the key is checked after them.
  ASSERT_TRUE(clear_api_key(LlmProvider::Glm));
  EXPECT_EQ(run_analysis(request()).error().text(), "no key is stored for this provider");
  // A damaged cache fails before the audit log is looked at.
  kd::testing::write_file(case_dir() / "llm-cache.jsonl", std::string("\xff\n"));
  // The key is still cleared at this point, yet the cache error is the one reported, so the cache
  // is read before the key is loaded.
  AnalyzeRequest missing = request();
  EXPECT_EQ(run_analysis(missing).error().text(), "stream did not contain valid UTF-8");
}

// Covers recording a consent, looking it up, its effect on a run, and the refusal once the log has
// been altered.
TEST_F(AnalysisTest, ConsentCountsForItsProviderAndModelOnly) {
  // Without a log nothing is recorded and no log is made.
  kd::testing::TempDir empty;
  EXPECT_EQ(record_llm_consent(empty.path().string(), LlmProvider::Glm, "glm-test").error(), kNoCaseLog);
  EXPECT_FALSE(std::filesystem::exists(empty / "audit.log"));
  // Without a log the lookup answers no instead of failing, and it creates no file.
  EXPECT_FALSE(*has_llm_consent(empty.path().string(), LlmProvider::Glm, "glm-test"));
  EXPECT_FALSE(std::filesystem::exists(empty / "audit.log"));

  const std::string dir = case_dir().string();
  // The model name is empty as well, so this shows that the provider is checked before the name.
  EXPECT_EQ(record_llm_consent(dir, LlmProvider::Deepseek, "").error(), kAnalysisOff);
  EXPECT_EQ(record_llm_consent(dir, LlmProvider::Glm, " \t").error(), "the model name is empty");
  EXPECT_EQ(record_llm_consent(dir, LlmProvider::Glm, "glm test").error(), "the model name may not contain white space");
  // Outer white space is trimmed before recording, so both calls store glm-test. The second is not
  // merged with the first: one entry from SetUp plus two consents make three.
  ASSERT_TRUE(record_llm_consent(dir, LlmProvider::Glm, "  glm-test  "));
  ASSERT_TRUE(record_llm_consent(dir, LlmProvider::Glm, "glm-test"));
  const auto entries = log_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].action, "llm.consent");
  EXPECT_EQ(entries[1].detail, "provider=glm model=glm-test scope=text_extracts");
  EXPECT_TRUE(*has_llm_consent(dir, LlmProvider::Glm, "glm-test"));
  // The lookup compares the name exactly; unlike recording, it neither trims nor ignores case.
  for (const char* other : {"GLM-TEST", " glm-test", "glm-test2"}) {
    EXPECT_FALSE(*has_llm_consent(dir, LlmProvider::Glm, other)) << other;
  }
  EXPECT_FALSE(*has_llm_consent(dir, LlmProvider::Deepseek, "glm-test"));

  // With consent the extract goes out, redacted.
  const auto r = run_analysis(request(true));
  ASSERT_TRUE(r) << r.error();
  const std::string sent = ChatServer::body_of(server_->requests().back());
  // The raw body is searched, so the line break before the extract appears as an escape and not as
  // a real newline.
  EXPECT_NE(sent.find("\\nOwner: [EMAIL]"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("mario"), std::string::npos);
  EXPECT_EQ(r->redactions, 1u);

  // A broken log refuses both the consent check and a new consent.
  std::string log = text_of(case_dir() / "audit.log");
  // Changes the first entry without touching its hash. The replacement has the same length, so
  // only the contents differ.
  log.replace(log.find("C1"), 2, "C2");
  kd::testing::write_file(case_dir() / "audit.log", log);
  EXPECT_EQ(has_llm_consent(dir, LlmProvider::Glm, "glm-test").error(),
            "the audit log of this case is damaged; the analysis is refused");
  // The run with text made above is cached by now, but the consent check comes before the cache,
  // so the damaged log still refuses it.
  EXPECT_EQ(run_analysis(request(true)).error().text(), "the audit log of this case is damaged; the analysis is refused");
  const auto rec = record_llm_consent(dir, LlmProvider::Glm, "glm-test");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), "audit log is broken: Broken { seq: 1, reason: \"entry contents do not match their hash\" }");
}

// After consent a run with text sends the extracts: another payload, so the
// reply cached for the metadata-only run does not answer it.
TEST_F(AnalysisTest, TextAfterConsentIsSentAndNotAnsweredByTheMetadataRun) {
  const auto metadata = run_analysis(request());
  ASSERT_TRUE(metadata) << metadata.error();
  ASSERT_EQ(new_requests(), 1u);
  ASSERT_TRUE(record_llm_consent(case_dir().string(), LlmProvider::Glm, "glm-test"));

  // Same items and model as the first run; only the text differs, and that alone must lead to a
  // second request.
  const auto with_text = run_analysis(request(true));
  ASSERT_TRUE(with_text) << with_text.error();
  EXPECT_FALSE(with_text->from_cache);
  EXPECT_EQ(new_requests(), 2u);
  EXPECT_NE(with_text->payload_sha256, metadata->payload_sha256);
  const Json body = Json::parse(ChatServer::body_of(server_->requests().back()));
  const std::string payload = body["messages"][1]["content"];
  EXPECT_EQ(with_text->payload_sha256, sha256_hex(payload));
  // The body has been decoded once here and the line break is still a backslash and an n, so the
  // payload itself keeps it escaped.
  EXPECT_NE(payload.find("IMG_0001.jpg \u00B7 image \u00B7 2048 bytes\\nOwner: [EMAIL]"), std::string::npos) << payload;

  // Each run is answered from its own cache entry afterwards.
  const auto again = run_analysis(request(true));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->from_cache);
  EXPECT_EQ(again->payload_sha256, with_text->payload_sha256);
  // The later run with text has not displaced the metadata reply; both lines stay usable.
  EXPECT_TRUE(run_analysis(request())->from_cache);
  EXPECT_EQ(new_requests(), 2u);

  // Text asked for with none to send is refused, not served as the metadata run.
  AnalyzeRequest none = request(true);
  // An extract of white space alone counts as none, and f2 has no extract either, so nothing is
  // left to send.
  none.items[0].extract = " \n\t";
  EXPECT_EQ(run_analysis(none).error().text(), kNoExtracts);
  none.items[0].extract.reset();
  EXPECT_EQ(run_analysis(none).error().text(), kNoExtracts);
  EXPECT_EQ(new_requests(), 2u);
}

// Three identical requests in a row: a provider error, a reply that cannot be used and a good one.
// Each must reach the provider, since neither failure may be served from the cache.
TEST_F(AnalysisTest, FailedAndInvalidRepliesAreRecorded) {
  server_->answer_with(ChatAnswer{503, R"({"error":{"message":"overloaded"}})"});
  EXPECT_EQ(run_analysis(request()).error().text(), "the provider answered 503 Service Unavailable: overloaded");
  // An error answer reports no tokens, so no cost is cached; only the log keeps a trace.
  EXPECT_FALSE(std::filesystem::exists(case_dir() / "llm-cache.jsonl"));
  auto entries = log_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[1].detail.find(" outcome=error duration_ms="), std::string::npos) << entries[1].detail;

  // A paid reply without a JSON object: refused, but its cost is spent and recorded.
  server_->answer_with(ChatAnswer{200, chat_completion_body("Sorry, I cannot help.", 700, 300)});
  EXPECT_EQ(run_analysis(request()).error().text(), "the reply contains no JSON object");
  EXPECT_EQ(new_requests(), 2u);
  const auto cache = load_reply_cache(case_dir(), "");
  ASSERT_TRUE(cache);
  // The unusable reply is priced like a good one, 700 and 300 tokens giving 519. The failed call
  // before it adds nothing.
  EXPECT_EQ(spent_micro_usd(*cache), 519u);
  entries = log_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_NE(entries[2].detail.find(" outcome=invalid_reply prompt_tokens=700 completion_tokens=300 cost_micro_usd=519 "),
            std::string::npos)
      << entries[2].detail;

  // Neither answers the next identical request: the provider is asked again.
  server_->answer_with(ChatAnswer{200, chat_completion_body(kGoodReply, 700, 300)});
  const auto r = run_analysis(request());
  ASSERT_TRUE(r) << r.error();
  // The cache does hold a line by now, but its key differs from the one this request looks up.
  EXPECT_FALSE(r->from_cache);
  EXPECT_EQ(new_requests(), 3u);
}

// Pins both sides of the limit: one micro-USD too little is refused, and an exact fit is let
// through.
TEST_F(AnalysisTest, SpendLimitEdge) {
  // Output price 1.0 and no input price: every estimate is exactly 1200 micro-USD.
  settings_.glm.input_price_usd_per_mtok = 0;
  settings_.glm.output_price_usd_per_mtok = 1.0;
  // 1199 micro-USD, one below the estimate.
  settings_.spend_limit_usd = 0.001199;
  save();
  EXPECT_EQ(run_analysis(request()).error().text(),
            "the spend limit for this case would be exceeded; raise it in settings to continue");
  // 1200 micro-USD, equal to the estimate. The check refuses only a sum above the limit, so the
  // call goes ahead.
  settings_.spend_limit_usd = 0.0012;
  save();
  EXPECT_TRUE(run_analysis(request()));
  EXPECT_EQ(new_requests(), 1u);
}

// Runs two analyses of one case in parallel, first with different payloads and then with the same
// one. Without the lock both could read the cache before either had written to it.
TEST_F(AnalysisTest, ConcurrentAnalysesOfOneCaseStayWithinTheLimit) {
  // Room for one estimate (1200) but not for a second after the first's cost (300).
  settings_.glm.input_price_usd_per_mtok = 0;
  settings_.glm.output_price_usd_per_mtok = 1.0;
  // A limit of 1300: the first run needs 0 + 1200 and passes, and the second needs 300 + 1200 =
  // 1500 and is refused.
  settings_.spend_limit_usd = 0.0013;
  save();
  server_->answer_with(ChatAnswer{200, chat_completion_body(kGoodReply, 700, 300), ChatAnswer::Stall::None, 300});
  AnalyzeRequest a = request(), b = request();
  b.items[1].name = "IMG_0003.jpg";  // another payload: no cache hit
  // Start values only; each thread overwrites its own result, and both are read after the joins.
  Result<AnalyzeResult> ra = unexpected(EngineError("")), rb = unexpected(EngineError(""));
  std::thread ta([&] { ra = run_analysis(a); });
  std::thread tb([&] { rb = run_analysis(b); });
  ta.join();
  tb.join();
  // Either thread may get the lock first, so the test asks for exactly one success and then picks
  // out the refused one.
  ASSERT_EQ(ra.has_value() + rb.has_value(), 1);
  const auto& refused = ra ? rb : ra;
  EXPECT_EQ(refused.error().text(), "the spend limit for this case would be exceeded; raise it in settings to continue");
  EXPECT_EQ(new_requests(), 1u);
  // The entry from SetUp and one request; the refused run logs nothing.
  EXPECT_EQ(log_entries().size(), 2u);

  // Two identical requests at once: one provider call, one cache hit.
  settings_.spend_limit_usd = 1;
  save();
  AnalyzeRequest c = request();
  // A name not used so far gives a payload without a cache line, so the first of the two runs has
  // to ask the provider.
  c.items[0].name = "other.jpg";
  std::thread tc([&] { ra = run_analysis(c); });
  std::thread td([&] { rb = run_analysis(c); });
  tc.join();
  td.join();
  ASSERT_TRUE(ra && rb);
  // One result is fresh and the other cached, whichever thread came first.
  EXPECT_NE(ra->from_cache, rb->from_cache);
  EXPECT_EQ(new_requests(), 2u);
  const auto entries = log_entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].action, "llm.request");
  // The hit comes last because the second run waits for the lock until the first has written its
  // line and its entry.
  EXPECT_EQ(entries[3].action, "llm.cache_hit");
}

// Checks the two fixed messages sent, how the reply is shortened, how errors are passed on, and
// that the case folder stays untouched.
TEST_F(AnalysisTest, ConnectionTest) {
  server_->answer_with(ChatAnswer{200, chat_completion_body("OK", 1, 1)});
  EXPECT_EQ(*run_connection_test(LlmProvider::Glm), "glm-test \u00b7 OK");
  const Json body = Json::parse(ChatServer::body_of(server_->requests().back()));
  EXPECT_EQ(body["messages"][0]["content"], "Reply with the single word OK.");
  EXPECT_EQ(body["messages"][1]["content"], "Ping.");
  EXPECT_EQ(body["max_tokens"], 1200);

  // One hundred characters between line breaks. The first 40 are 39 letters and an accented one
  // that takes two bytes in UTF-8, so a cut at 40 bytes would split it.
  const std::string hundred = "\n\n" + std::string(39, 'a') + "\u00e9" + std::string(60, 'b') + "\r\n";
  server_->answer_with(ChatAnswer{200, chat_completion_body(hundred, 1, 1)});
  EXPECT_EQ(*run_connection_test(LlmProvider::Glm), "glm-test \u00b7 " + std::string(39, 'a') + "\u00e9");
  server_->answer_with(ChatAnswer{401, R"({"error":{"message":"invalid api key"}})"});
  EXPECT_EQ(run_connection_test(LlmProvider::Glm).error().text(), "the provider answered 401 Unauthorized: invalid api key");

  // The two refusals that follow, for an inactive provider and for a missing key, must not reach
  // the server.
  const size_t before = server_->request_count();
  EXPECT_EQ(run_connection_test(LlmProvider::Deepseek).error().text(), kAnalysisOff);
  ASSERT_TRUE(clear_api_key(LlmProvider::Glm));
  EXPECT_EQ(run_connection_test(LlmProvider::Glm).error().text(), "no key is stored for this provider");
  EXPECT_EQ(server_->request_count(), before);
  EXPECT_EQ(log_entries().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(case_dir() / "llm-cache.jsonl"));
}

// Accepted and refused forms of the request argument with the exact reason for each. Objects and
// arrays are both taken, an unknown member such as x is ignored, and the provider may be a plain
// name or an object with a null value.
TEST(AnalyzeRequestReading, RecordRules) {
  struct Case {
    const char* json;
    const char* reason;  // empty: accepted
  } cases[] = {
      {R"({"caseDir":"/c","provider":"glm","items":[["a","b","c",1]],"includeText":false})", ""},
      {R"(["/c",{"deepseek":null},[{"id":"a","name":"b","kind":"c","size":1,"extract":null,"x":2}],true])", ""},
      {R"(["/c","glm",[],true,1])", "invalid length 5, expected fewer elements in array"},
      {R"(["/c","glm",[]])", "invalid length 3, expected struct AnalyzeRequest with 4 elements"},
      {R"({"caseDir":"/c","provider":"glm","items":[["a","b","c"]],"includeText":false})",
       "invalid length 3, expected struct AnalyzeItem with 5 elements"},
      {R"({"caseDir":"/c","provider":"glm","items":[["a","b","c",-1]],"includeText":false})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"caseDir":"/c","provider":"glm","items":[["a","b","c",1.5]],"includeText":false})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"caseDir":"/c","provider":"glm","items":[],"includeText":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"caseDir":"/c","provider":"glm","items":[]})", "missing field `includeText`"},
      {R"({"caseDir":"/c","provider":"glm","items":[5],"includeText":true})",
       "invalid type: integer `5`, expected struct AnalyzeItem"},
  };
  for (const auto& c : cases) {
    // The rows are all well-formed JSON, so a failure comes from the record rules and not from
    // parsing.
    const auto r = read_analyze_request(Json::parse(c.json));
    if (*c.reason == '\0') {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.reason);
    }
  }
}

}  // namespace
}  // namespace kd::llm
