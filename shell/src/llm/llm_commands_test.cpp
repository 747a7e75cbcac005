// The assisted-analysis commands through the test bridge, against a chat
// server on loopback and a real headless keyring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "forensics/audit_log.h"
#include "testing/bridge_client.h"
#include "testing/chat_server.h"
#include "testing/keyring_session.h"

namespace kd::shell {
namespace {

using kd::testing::BridgeClient;
using kd::testing::ChatAnswer;
using kd::testing::ChatServer;

// Sends this process's standard error (and so that of the children started
// meanwhile) to a file while it lives.
class StderrToFile {
 public:
  // Flushing first sends text already buffered to the old destination. Descriptor 2 is redirected
  // only when both the duplicate and the open succeed, so a failure leaves standard error where it
  // was.
  explicit StderrToFile(const std::filesystem::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The copy dup2 makes does not carry O_CLOEXEC, so child processes inherit descriptor 2
    // pointing at the file, while the original descriptor is closed here.
    if (saved_ >= 0 && fd >= 0) ::dup2(fd, STDERR_FILENO);
    if (fd >= 0) ::close(fd);
  }
  ~StderrToFile() { restore(); }
  // A copy would hold the same saved descriptor, and both objects would restore and close it.
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  // Can be called early and again by the destructor: the first call sets saved_ to -1, which makes
  // later calls return at once.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  // The duplicate of the original standard error, owned by this object; -1 means there is nothing
  // to restore.
  int saved_ = -1;
};

TEST(LlmCommands, SettingsKeysConsentAnalysisAndConnectionTest) {
  auto& session = kd::testing::shared_keyring_session();  // the bridge inherits its environment
  ASSERT_EQ(session.error(), "");
  // The keyring session is shared, so settings left in its folder would break the checks on
  // default values below.
  std::filesystem::remove_all(session.app_dir());
  ChatServer server;
  ASSERT_TRUE(server.ok());
  kd::testing::TempDir out_dir;
  const auto err_file = out_dir / "bridge-stderr.txt";
  // Must come before the bridge, which takes over standard error as it stands when it starts.
  StderrToFile captured(err_file);  // the bridge's diagnostics, checked for the key at the end
  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();

  auto got = bridge.invoke("llm_settings_get");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["settings"]["active"], nullptr);
  EXPECT_EQ((*got)["settings"]["spendLimitUsd"], 5.0);
  EXPECT_EQ((*got)["deepseekHasKey"], false);
  EXPECT_EQ((*got)["glmHasKey"], false);

  // Provider settings in positional form: endpoint, model, then the prices for input and output
  // tokens. The spaces around the model name are deliberate; it is read back trimmed below.
  const Json glm = Json::array({server.base_url(), " glm-test ", 0.27, 1.10});
  // Settings as an object without glm. The error names glm even though active is absent too.
  const auto missing = bridge.invoke("llm_settings_save", {{"settings", {{"textExtracts", true}, {"spendLimitUsd", 1}, {"deepseek", glm}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `settings` for command `llm_settings_save`: missing field `glm`");
  // Here the whole settings value is positional: active, textExtracts, spendLimitUsd, deepseek,
  // glm. In the glm endpoint, "localhost:" stands before the @ and is user information, not the
  // host, so the https rule applies.
  const auto refused = bridge.invoke(
      "llm_settings_save", {{"settings", Json::array({"glm", true, 1, glm, Json::array({"http://localhost:@evil/", "m", 0, 0})})}});
  EXPECT_EQ(refused.error(), "GLM: the endpoint must start with https://");
  ASSERT_TRUE(bridge.invoke("llm_settings_save", {{"settings", Json::array({"glm", true, 1, glm, glm})}}));

  EXPECT_EQ(bridge.invoke("llm_key_save", {{"provider", "glm"}, {"key", "  "}}).error(), "the key is empty");
  // The provider may also be written as an object with one null member, which is read like the
  // plain string "glm".
  const auto saved = bridge.invoke("llm_key_save", {{"provider", {{"glm", nullptr}}}, {"key", "sk-bridge-key-1"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, nullptr);
  EXPECT_EQ((*bridge.invoke("llm_settings_get"))["glmHasKey"], true);
  EXPECT_EQ((*bridge.invoke("llm_settings_get"))["settings"]["glm"]["model"], "glm-test");

  server.answer_with(ChatAnswer{200, kd::testing::chat_completion_body("OK", 1, 1)});
  const auto ping = bridge.invoke("llm_test_connection", {{"provider", "glm"}});
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(*ping, "glm-test \u00b7 OK");
  // Matching up to the line end shows that the stored key is sent whole, with nothing after it.
  EXPECT_NE(server.requests().back().find("Authorization: Bearer sk-bridge-key-1\r\n"), std::string::npos);

  kd::testing::TempDir case_dir;
  const std::string dir = case_dir.path().string();
  EXPECT_EQ(bridge.invoke("llm_record_consent", {{"caseDir", dir}, {"provider", "glm"}, {"model", "glm-test"}}).error(),
            "this case has no audit log yet; run the acquisition first");
  {
    // Opening creates the log that consent requires; the block closes it before the bridge uses
    // the same file.
    auto log = forensics::open_audit_log(case_dir / "audit.log");
    ASSERT_TRUE(log);
  }
  ASSERT_TRUE(bridge.invoke("llm_record_consent", {{"caseDir", dir}, {"provider", "glm"}, {"model", "glm-test"}}));

  // The model's reply is itself JSON text inside the chat message. Its evidence reference n1
  // matches the id of the item sent below, and 100 and 50 are the token counts used for the cost.
  server.answer_with(ChatAnswer{
      200, kd::testing::chat_completion_body(
               R"({"hypotheses":[{"claim":"A note","confidence":"low","evidence_refs":["n1"]}]})", 100, 50)});
  const Json request = {{"caseDir", dir},
                        {"provider", "glm"},
                        {"items", Json::array({{{"id", "n1"}, {"name", "note.txt"}, {"kind", "document"}, {"size", 12},
                                                {"extract", "call +39 055 1234567"}}})},
                        {"includeText", true}};
  const auto r = bridge.invoke("llm_analyze", {{"request", request}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["fromCache"], false);
  // The one redaction is the telephone number in the extract.
  EXPECT_EQ((*r)["redactions"], 1);
  // Dollars per million tokens equal micro-dollars per token, so 27 + 55 needs no further scaling.
  EXPECT_EQ((*r)["costMicroUsd"], 82);  // 100 x 0.27 + 50 x 1.10 = 82
  EXPECT_EQ((*r)["validated"]["accepted"][0]["claim"], "A note");
  const auto again = bridge.invoke("llm_analyze", {{"request", request}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["fromCache"], true);
  // The two requests are the connection test and the first analysis; the repeated analysis added
  // none.
  EXPECT_EQ(server.request_count(), 2u);

  // A provider that echoes the Authorization header or the key: neither the
  // answer, nor the page's result, nor the cache holds the key.
  server.answer_with(ChatAnswer{401, R"({"error":{"message":"invalid credentials in {authorization}"}})",
                                ChatAnswer::Stall::None, 0, true});
  EXPECT_EQ(bridge.invoke("llm_test_connection", {{"provider", "glm"}}).error(),
            "the provider answered 401 Unauthorized: invalid credentials in Authorization: Bearer [redacted]");
  // Changing an item's name makes this a different request; the earlier one would be answered from
  // the cache without reaching the server.
  Json other = request;
  other["items"][0]["name"] = "other.txt";
  EXPECT_EQ(bridge.invoke("llm_analyze", {{"request", other}}).error(),
            "the provider answered 401 Unauthorized: invalid credentials in Authorization: Bearer [redacted]");
  server.answer_with(ChatAnswer{
      200, kd::testing::chat_completion_body(
               R"({"hypotheses":[{"claim":"Key sk-bridge-key-1 and {authorization}","confidence":"low","evidence_refs":["n1"]}]})",
               100, 50),
      ChatAnswer::Stall::None, 0, true});
  // The same request that just failed now gets a fresh answer, so the failure was not cached.
  const auto echoed = bridge.invoke("llm_analyze", {{"request", other}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["validated"]["accepted"][0]["claim"], "Key [redacted] and Authorization: Bearer [redacted]");
  for (const auto& f : std::filesystem::recursive_directory_iterator(case_dir.path())) {
    if (f.is_regular_file()) {
      const auto b = kd::testing::read_file(f.path());
      EXPECT_EQ(std::string(b.begin(), b.end()).find("sk-bridge-key-1"), std::string::npos) << f.path();
    }
  }

  const auto bad = bridge.invoke("llm_analyze", {{"request", {{"caseDir", dir}, {"provider", "glm"}, {"items", Json::array()}}}});
  EXPECT_EQ(bad.error(), "invalid args `request` for command `llm_analyze`: missing field `includeText`");
  EXPECT_EQ(bridge.invoke("llm_test_connection", {{"provider", "gpt"}}).error(),
            "invalid args `provider` for command `llm_test_connection`: unknown variant `gpt`, expected `deepseek` or `glm`");
  ASSERT_TRUE(bridge.invoke("llm_key_clear", {{"provider", "glm"}}));
  // The endpoint and model are still saved, so clearing the key alone is enough to refuse the
  // test.
  EXPECT_EQ(bridge.invoke("llm_test_connection", {{"provider", "glm"}}).error(), "no key is stored for this provider");
  // The bridge is stopped before its output is read, so that its last diagnostics are in the file.
  EXPECT_TRUE(bridge.stop());

  // Nothing the bridge wrote, and nothing in the settings folder, holds the key.
  captured.restore();
  const auto text = [](const std::filesystem::path& p) {
    const auto b = kd::testing::read_file(p);
    return std::string(b.begin(), b.end());
  };
  EXPECT_EQ(text(err_file).find("sk-bridge-key-1"), std::string::npos) << text(err_file);
  for (const auto& f : std::filesystem::recursive_directory_iterator(session.app_dir())) {
    if (f.is_regular_file()) {
      EXPECT_EQ(text(f.path()).find("sk-bridge-key-1"), std::string::npos) << f.path();
    }
  }
}

}  // namespace
}  // namespace kd::shell
