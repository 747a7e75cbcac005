/*
 * Exercises the key store against a real keyring session and real files. The fixture shares one
 * session and empties the application folder before each test. Cases that need another user or no
 * keyring at all start this same binary again with a changed environment, running a disabled test
 * whose printed line the parent searches for. Those lines and the parent's expected texts must
 * therefore change together.
 */
#include "llm/key_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "common/crypto.h"
#include "llm/settings.h"
#include "testing/keyring_session.h"

namespace kd::llm {
namespace {

using kd::testing::KeyringSession;
using kd::testing::read_file;
using kd::testing::run_command;
using kd::testing::shell_quote;

constexpr std::string_view kKey = "sk-test-4f9a8b7c6d5e4f3a2b1c";

// The error of a step that must succeed, shown when it does not.
std::string err(const Expected<void, std::string>& r) { return r ? std::string() : r.error(); }
// Overload for Result, whose error is an object with a text; a plain string error goes to the one
// above.
std::string err(const Result<void>& r) { return r ? std::string() : r.error().text(); }

std::string file_text(const std::filesystem::path& p) {
  const auto b = read_file(p);
  return std::string(b.begin(), b.end());
}

// One keyring for the suite: ctest runs each test in its own process, and a
// whole-binary run shares it.
class KeyStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = &kd::testing::shared_keyring_session(); }
  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so a missing keyring shows
    // up as one clear message.
    if (!session_->error().empty()) GTEST_FAIL() << session_->error();
    // Only the folder is emptied. The key-encryption key stays in the shared keyring, so later
    // tests may reuse it.
    std::filesystem::remove_all(session_->app_dir());
  }
  std::filesystem::path dir() const { return *app_data_dir(); }
  static KeyringSession* session_;
};
KeyringSession* KeyStoreTest::session_ = nullptr;

TEST_F(KeyStoreTest, RoundTripKeepsTheKeyOutOfTheFile) {
  // The blanks and the line break around the key check that saving trims it.
  ASSERT_EQ(err(save_api_key(LlmProvider::Glm, "  " + std::string(kKey) + "\n")), "");
  const auto key = load_api_key(dir(), LlmProvider::Glm);
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ((*key)->view(), kKey);  // stored trimmed
  // No entry is a success with an empty optional, not an error.
  EXPECT_FALSE(load_api_key(dir(), LlmProvider::Deepseek)->has_value());

  const std::string file = file_text(dir() / "llm-keys.json");
  EXPECT_EQ(file.find(kKey), std::string::npos);
  // Looking for the encoded form as well catches a key that was merely Base64-encoded instead of
  // sealed.
  EXPECT_EQ(file.find(base64_encode(kKey)), std::string::npos);
  EXPECT_EQ(file.find(' '), std::string::npos);
  EXPECT_TRUE(file.starts_with("{\"deepseek\":null,\"glm\":\"")) << file;
  struct stat st{};
  ASSERT_EQ(::stat((dir() / "llm-keys.json").c_str(), &st), 0);
  // The mask drops the file-type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyStoreTest, EntriesAreIndependentAndBoundToTheirProvider) {
  ASSERT_EQ(err(save_api_key(LlmProvider::Deepseek, "deep-key")), "");
  ASSERT_EQ(err(save_api_key(LlmProvider::Glm, "glm-key")), "");
  EXPECT_EQ((*load_api_key(dir(), LlmProvider::Deepseek))->view(), "deep-key");
  ASSERT_EQ(err(clear_api_key(LlmProvider::Glm)), "");
  EXPECT_FALSE(load_api_key(dir(), LlmProvider::Glm)->has_value());
  EXPECT_EQ((*load_api_key(dir(), LlmProvider::Deepseek))->view(), "deep-key");

  // A sealed entry moved to the other provider does not open.
  KeyFile f = load_key_file(dir());
  // The blob is intact and the key-encryption key is the same. Only the provider name in the
  // associated data differs, and that alone must make the tag check fail.
  f.glm = f.deepseek;
  ASSERT_EQ(err(save_key_file(dir(), f)), "");
  const auto swapped = load_api_key(dir(), LlmProvider::Glm);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().text().starts_with("key unprotection failed: ")) << swapped.error();
  EXPECT_EQ(swapped.error().code(), ErrorCode::Unreadable);
}

TEST_F(KeyStoreTest, RefusedKeysLeaveTheFileAlone) {
  ASSERT_EQ(err(save_api_key(LlmProvider::Deepseek, "first")), "");
  const std::string before = file_text(dir() / "llm-keys.json");
  // Trimming covers Unicode blanks, so the case with U+3000 ends up empty. Blanks or line breaks
  // inside a key survive trimming and are refused as characters instead.
  struct Case {
    std::string key;
    std::string error;
  } cases[] = {
      {" \t\u3000 ", "the key is empty"},
      {"", "the key is empty"},
      {"abc\r\nX-Evil: 1", "the key may hold only visible ASCII characters"},
      {"ab cd", "the key may hold only visible ASCII characters"},
      {"cl\u00e9", "the key may hold only visible ASCII characters"},
  };
  for (const auto& c : cases) {
    const auto r = save_api_key(LlmProvider::Glm, c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidArgument);
  }
  // The refused saves were for the other provider, so identical bytes show that the file was not
  // rewritten, not merely that the first entry survived.
  EXPECT_EQ(file_text(dir() / "llm-keys.json"), before);
}

TEST_F(KeyStoreTest, FlippedOrDamagedEntriesFail) {
  ASSERT_EQ(err(save_api_key(LlmProvider::Glm, kKey)), "");
  const std::string good = *load_key_file(dir()).glm;
  std::vector<uint8_t> blob;
  ASSERT_TRUE(base64_decode(good, blob));
  // One offset for each part of the blob. The key has 28 characters, so the blob has 57 bytes: 0
  // is the version, 5 lies in the nonce, 28 in the ciphertext (13 to 40) and 56 in the tag.
  for (size_t at : {size_t{0}, size_t{5}, blob.size() / 2, blob.size() - 1}) {
    auto bad = blob;
    // Flipping one bit turns version 1 into 0, which is refused before the cipher runs; the other
    // three fail at the tag.
    bad[at] ^= 0x01;
    ASSERT_EQ(err(save_key_file(dir(), KeyFile{std::nullopt, base64_encode(std::span<const uint8_t>(bad))})), "");
    const auto r = load_api_key(dir(), LlmProvider::Glm);
    EXPECT_FALSE(r) << "flipped byte " << at;
  }
  // Text that is not Base64 fails before the keyring is asked, hence the "damaged" text without
  // the unprotection prefix.
  ASSERT_EQ(err(save_key_file(dir(), KeyFile{std::nullopt, std::string("not base64!")})), "");
  EXPECT_EQ(load_api_key(dir(), LlmProvider::Glm).error().text(), "the stored key is damaged");
}

TEST_F(KeyStoreTest, KeyFileReadingRules) {
  // Reading the file does not decode the entries, so a short placeholder is enough here. The table
  // covers both record forms, and a fault anywhere in the text leaves both entries empty.
  struct Case {
    const char* text;
    bool deepseek, glm;
  } cases[] = {
      {"{\"deepseek\":\"QQ==\",\"glm\":null}", true, false},
      {" { \"glm\" : \"QQ==\" , \"deepseek\" : \"QQ==\" } \n", true, true},
      {"{\"glm\":\"QQ==\",\"other\":[1,2]}", false, true},
      {"[\"QQ==\"]", true, false},
      {"[null,\"QQ==\"]", false, true},
      {"[]", false, false},
      {"[\"QQ==\",\"QQ==\",null]", false, false},  // too many values
      {"{\"glm\":\"QQ==\",\"glm\":\"QQ==\"}", false, false},  // duplicate
      {"{\"glm\":5}", false, false},
      {"{\"glm\":\"QQ==\"} x", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    kd::testing::write_file(dir() / "llm-keys.json", std::string(c.text));
    const KeyFile f = load_key_file(dir());
    EXPECT_EQ(f.deepseek.has_value(), c.deepseek) << c.text;
    EXPECT_EQ(f.glm.has_value(), c.glm) << c.text;
  }
  // A malformed file loses its entries at the next save; unknown keys go.
  kd::testing::write_file(dir() / "llm-keys.json", std::string("{\"glm\":\"QQ==\",\"x\":1}"));
  // Clearing an entry that is already empty still rewrites the file, which is what drops the
  // unknown key.
  ASSERT_EQ(err(clear_api_key(LlmProvider::Deepseek)), "");
  EXPECT_EQ(file_text(dir() / "llm-keys.json"), "{\"deepseek\":null,\"glm\":\"QQ==\"}");
  std::filesystem::remove(dir() / "llm-keys.json");
  // With no file to read, clearing creates one holding two nulls.
  ASSERT_EQ(err(clear_api_key(LlmProvider::Glm)), "");
  EXPECT_EQ(file_text(dir() / "llm-keys.json"), "{\"deepseek\":null,\"glm\":null}");
}

// Run in a child process with another home and its own keyring: saves a key
// of its own (so its keyring has a key-encryption key), then tries the key
// file named by KD_FOREIGN_KEY_FILE.
TEST(KeyStoreChild, DISABLED_ForeignKeyFile) {
  const char* foreign = std::getenv("KD_FOREIGN_KEY_FILE");
  ASSERT_NE(foreign, nullptr);
  const auto dir = *app_data_dir();
  // Without this save the load would stop at the missing key-encryption key and never try the
  // foreign seal.
  ASSERT_EQ(err(save_api_key(LlmProvider::Glm, "child-own-key")), "");
  // Overwriting is needed because the save above has just created this file.
  std::filesystem::copy_file(foreign, dir / "llm-keys.json", std::filesystem::copy_options::overwrite_existing);
  const auto r = load_api_key(dir, LlmProvider::Glm);
  ASSERT_FALSE(r);
  // The parent process searches its captured output for this line.
  std::printf("foreign: %s\n", r.error().text().c_str());
}

// Run in a child process whose session bus does not exist.
TEST(KeyStoreChild, DISABLED_NoKeyring) {
  const auto r = save_api_key(LlmProvider::Deepseek, "some-key");
  ASSERT_FALSE(r);
  std::printf("nokeyring: %s [%s]\n", r.error().text().c_str(), std::string(error_code_name(r.error().code())).c_str());
  // The keyring is asked before the file is touched, so a failed save leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(*app_data_dir() / "llm-keys.json"));
}

TEST_F(KeyStoreTest, AFileFromAnotherHomeDoesNotOpen) {
  ASSERT_EQ(err(save_api_key(LlmProvider::Glm, kKey)), "");
  const auto file = dir() / "llm-keys.json";
  std::string out;
  {
    // Lives only in this block, so the final load runs after the other session has ended.
    KeyringSession other;  // another home with its own keyring
    ASSERT_EQ(other.error(), "");
    // Starts this binary with the other session's environment. The filter picks the one child
    // test, and the extra flag is needed because its name begins with DISABLED_.
    const auto r = run_command(other.env_prefix() + " KD_FOREIGN_KEY_FILE=" + shell_quote(file.string()) + " " +
                                   shell_quote(kd::testing::self_executable()) +
                                   " --gtest_also_run_disabled_tests --gtest_filter=KeyStoreChild.DISABLED_ForeignKeyFile",
                               60);
    out = r.output;
    // The child's own assertions decide its exit code, so a failure there fails this test as well
    // and shows its output.
    EXPECT_EQ(r.exit_code, 0) << out;
  }
  EXPECT_NE(out.find("foreign: key unprotection failed: the key was sealed by another user or provider, or altered"),
            std::string::npos)
      << out;
  // The error text must not leak the key either.
  EXPECT_EQ(out.find(kKey), std::string::npos);
  // This home still opens it.
  EXPECT_EQ((*load_api_key(dir(), LlmProvider::Glm))->view(), kKey);
}

// Uses no fixture, so this test itself starts no keyring session.
TEST(KeyStoreNoKeyring, SaveIsRefusedWithAClearText) {
  kd::testing::TempDir home;
  // The bus address names a socket inside the new temporary home where nothing listens, and the
  // home and configuration folders are moved there so that the child leaves the real ones alone.
  const auto r = run_command("env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + shell_quote(home.path().string()) +
                                 " XDG_CONFIG_HOME=" + shell_quote((home.path() / "cfg").string()) +
                                 " DBUS_SESSION_BUS_ADDRESS=unix:path=" + shell_quote((home.path() / "nobus").string()) +
                                 " " + shell_quote(kd::testing::self_executable()) +
                                 " --gtest_also_run_disabled_tests --gtest_filter=KeyStoreChild.DISABLED_NoKeyring",
                             60);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("nokeyring: key protection failed: the desktop keyring (Secret Service) is not available"),
            std::string::npos)
      << r.output;
  // The bracketed name comes from the child's printf and checks the error code apart from the
  // wording.
  EXPECT_NE(r.output.find(" [keyring_unavailable]\n"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace kd::llm
