#include "llm/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/json_read.h"
#include "testing/test_support.h"

namespace kd::llm {
namespace {

using kd::testing::TempDir;

std::string file_text(const std::filesystem::path& p) {
  const auto b = kd::testing::read_file(p);
  return std::string(b.begin(), b.end());
}

// Points the configuration folder at a temporary home for each test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(k);
      saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "cfg").c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  std::filesystem::path dir() const { return home_.path() / "cfg" / "kelvadrome"; }
  void write_settings(const std::string& text) {
    std::filesystem::create_directories(dir());
    kd::testing::write_file(dir() / "llm-settings.json", text);
  }

  TempDir home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

constexpr const char* kDefaultFile = R"({
  "active": null,
  "textExtracts": false,
  "spendLimitUsd": 5.0,
  "deepseek": {
    "baseUrl": "https://api.deepseek.com",
    "model": "deepseek-v4-flash",
    "inputPriceUsdPerMtok": 0.0,
    "outputPriceUsdPerMtok": 0.0
  },
  "glm": {
    "baseUrl": "https://open.bigmodel.cn/api/paas/v4",
    "model": "glm-4.7",
    "inputPriceUsdPerMtok": 0.0,
    "outputPriceUsdPerMtok": 0.0
  }
})";

TEST_F(SettingsTest, DefaultsWhenNoFileAndTheFolderIsMadeOwnerOnly) {
  const auto d = app_data_dir();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, dir());
  struct stat st{};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir() / "llm-settings.json"));
  EXPECT_EQ(load_llm_settings(dir()), default_llm_settings());
  EXPECT_EQ(settings_json_pretty(default_llm_settings()), kDefaultFile);
}

TEST_F(SettingsTest, HomeFallbackAndNoHome) {
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*app_data_dir(), home_.path() / ".config" / "kelvadrome");
  ::unsetenv("HOME");
  EXPECT_EQ(app_data_dir().error(), "neither XDG_CONFIG_HOME nor HOME is set");
  EXPECT_EQ(save_llm_settings(default_llm_settings()).error(), "neither XDG_CONFIG_HOME nor HOME is set");
}

// The folder of an earlier version ("Kelvadrome") moves to the one name
// used everywhere; where both exist, only what the new one lacks moves.
TEST_F(SettingsTest, AnEarlierFolderIsMovedAtFirstUse) {
  namespace fs = std::filesystem;
  const auto old_dir = home_.path() / "cfg" / "Kelvadrome";
  fs::create_directories(old_dir);
  LlmSettings glm = default_llm_settings();
  glm.active = LlmProvider::Glm;
  kd::testing::write_file(old_dir / "llm-settings.json", settings_json_pretty(glm));
  kd::testing::write_file(old_dir / "llm-keys.json", std::string("{}"));
  ASSERT_EQ(*app_data_dir(), dir());
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_EQ(load_llm_settings(dir()).active, LlmProvider::Glm);
  EXPECT_TRUE(fs::exists(dir() / "llm-keys.json"));

  fs::create_directories(old_dir);
  kd::testing::write_file(old_dir / "llm-settings.json", std::string("{}"));
  kd::testing::write_file(old_dir / "llm-cache-note", std::string("x"));
  ASSERT_EQ(*app_data_dir(), dir());
  EXPECT_EQ(load_llm_settings(dir()).active, LlmProvider::Glm);  // the newer one kept
  EXPECT_TRUE(fs::exists(dir() / "llm-cache-note"));
  EXPECT_TRUE(fs::exists(old_dir / "llm-settings.json"));  // left where it was
}

TEST_F(SettingsTest, ReadingRules) {
  const std::string ds = R"({"baseUrl":"https://d.example","model":"m1","inputPriceUsdPerMtok":1,"outputPriceUsdPerMtok":2.5})";
  const std::string gl = R"(["http://localhost:9","m2",0.5,-3])";
  struct Case {
    std::string text;
    bool used;  // false: the defaults as a whole
  } cases[] = {
      {R"({"active":"glm","textExtracts":true,"spendLimitUsd":10,"deepseek":)" + ds + R"(,"glm":)" + gl + "}", true},
      {R"({"textExtracts":true,"spendLimitUsd":10,"deepseek":)" + ds + R"(,"glm":)" + gl + ",\"extra\":{\"a\":[1]}}", true},
      {R"(["glm",true,10,)" + ds + "," + gl + "]", true},
      {R"({"active":{"glm":null},"textExtracts":true,"spendLimitUsd":10,"deepseek":)" + ds + R"(,"glm":)" + gl + "}", true},
      {" \r\n\t" R"({"active":"glm","textExtracts":true,"spendLimitUsd":10,"deepseek":)" + ds + R"(,"glm":)" + gl + "} \n", true},
      {R"({"active":"other","textExtracts":true,"spendLimitUsd":10,"deepseek":)" + ds + R"(,"glm":)" + gl + "}", false},
      {R"({"active":{"glm":null,"deepseek":null},"textExtracts":true,"spendLimitUsd":10,"deepseek":)" + ds + R"(,"glm":)" + gl + "}", false},
      {R"({"active":"glm","textExtracts":true,"spendLimitUsd":10,"deepseek":)" + ds + "}", false},
      {R"({"active":"glm","textExtracts":true,"spendLimitUsd":10,"spendLimitUsd":10,"deepseek":)" + ds + R"(,"glm":)" + gl + "}", false},
      {R"({"active":"glm","textExtracts":true,"spendLimitUsd":10,"deepseek":)" + ds + R"(,"glm":)" + gl + "}x", false},
      {"\xEF\xBB\xBF" R"({"active":"glm","textExtracts":true,"spendLimitUsd":10,"deepseek":)" + ds + R"(,"glm":)" + gl + "}", false},
      {R"({"active":"glm","textExtracts":1,"spendLimitUsd":10,"deepseek":)" + ds + R"(,"glm":)" + gl + "}", false},
      {R"({"active":"glm","textExtracts":true,"spendLimitUsd":"10","deepseek":)" + ds + R"(,"glm":)" + gl + "}", false},
      {R"({"active":"glm","textExtracts":true,"spendLimitUsd":1e999,"deepseek":)" + ds + R"(,"glm":)" + gl + "}", false},
      {R"(["glm",true,10,)" + ds + "]", false},
      {R"(["glm",true,10,)" + ds + "," + gl + ",1]", false},
      {R"({"active":"glm","textExtracts":true,"spendLimitUsd":10,"deepseek":["https://x","m",1],"glm":)" + gl + "}", false},
      {"[]", false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    write_settings(c.text);
    const LlmSettings s = load_llm_settings(dir());
    if (!c.used) {
      EXPECT_EQ(s, default_llm_settings()) << c.text;
      continue;
    }
    EXPECT_EQ(s.text_extracts, true) << c.text;
    EXPECT_EQ(s.spend_limit_usd, 10.0);
    EXPECT_EQ(s.deepseek, (ProviderSettings{"https://d.example", "m1", 1.0, 2.5}));
    EXPECT_EQ(s.glm, (ProviderSettings{"http://localhost:9", "m2", 0.5, -3.0}));  // read unvalidated
  }
}

TEST(SettingsNumberText, FixedForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"}, {5.0, "5.0"}, {10.0, "10.0"}, {0.1, "0.1"}, {0.27, "0.27"}, {1.1, "1.1"},
      {-3.0, "-3.0"}, {-0.0, "-0.0"}, {123.456, "123.456"}, {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"}, {1e16, "1e16"}, {1.5e17, "1.5e17"},
      {1e-5, "0.00001"}, {1.25e-5, "0.0000125"}, {1e-6, "1e-6"}, {1e-7, "1e-7"}, {2.5e-8, "2.5e-8"},
      {1.7976931348623157e308, "1.7976931348623157e308"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_number_text(c.v), c.text) << c.v;
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.v) << c.text;
    }
  }
}

TEST(CheckEndpoint, AcceptsHttpsAndLoopbackOnly) {
  struct Case {
    const char* endpoint;
    bool ok;
  } cases[] = {
      {"https://api.example.com", true},
      {"https://a", true},
      {"  https://api.example.com/v1 \t", true},
      {"\u3000https://x", true},
      {"https://", false},
      {"HTTPS://api.example.com", false},
      {"http://api.example.com", false},
      {"ftp://x", false},
      {"", false},
      {"http://127.0.0.1:", true},
      {"http://localhost:", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:8080/v1", true},
      {"http://localhost:8080?x=1", true},
      {"http://127.0.0.1", false},
      {"http://localhost/v1", false},
      {"http://localhost:@elsewhere/", false},          // user information: the host would be "elsewhere"
      {"http://localhost:8080@elsewhere.example/", false},
      {"http://127.0.0.1:80:pw@elsewhere/", false},
      {"http://localhost:8080\\@elsewhere/", false},
      {"http://localhost.evil.example:80/", false},
      {"http://127.0.0.1.evil.example:80/", false},
      {"http://localhost:8x/", false},
  };
  for (const auto& c : cases) {
    const auto r = check_endpoint(c.endpoint);
    EXPECT_EQ(r.has_value(), c.ok) << c.endpoint;
    if (!r) {
      EXPECT_EQ(r.error(), "the endpoint must start with https://");
    }
  }
}

TEST_F(SettingsTest, SaveValidatesInOrderAndWritesNothingOnRefusal) {
  const LlmSettings good = [] {
    LlmSettings s = default_llm_settings();
    s.active = LlmProvider::Glm;
    s.spend_limit_usd = 0.0;
    s.glm.input_price_usd_per_mtok = 0.27;
    return s;
  }();
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::function<void(LlmSettings&)> change;
    const char* error;
  } cases[] = {
      {[](LlmSettings& s) { s.deepseek.base_url = "http://evil.example"; s.glm.model = " "; }, "DeepSeek: the endpoint must start with https://"},
      {[](LlmSettings& s) { s.glm.base_url = "http://localhost:@elsewhere/"; }, "GLM: the endpoint must start with https://"},
      {[](LlmSettings& s) { s.deepseek.model = "   "; }, "DeepSeek: the model name is empty"},
      {[](LlmSettings& s) { s.glm.model = "glm 4"; }, "GLM: the model name may not contain white space"},
      {[](LlmSettings& s) { s.glm.model = "glm\u00A04"; }, "GLM: the model name may not contain white space"},
      {[](LlmSettings& s) { s.deepseek.input_price_usd_per_mtok = -0.01; }, "DeepSeek: prices must be zero or positive numbers"},
      {[&](LlmSettings& s) { s.glm.output_price_usd_per_mtok = nan; }, "GLM: prices must be zero or positive numbers"},
      {[&](LlmSettings& s) { s.glm.input_price_usd_per_mtok = inf; }, "GLM: prices must be zero or positive numbers"},
      {[](LlmSettings& s) { s.spend_limit_usd = -1; }, "the spend limit must be zero or a positive number"},
      {[&](LlmSettings& s) { s.spend_limit_usd = inf; }, "the spend limit must be zero or a positive number"},
  };
  for (const auto& c : cases) {
    LlmSettings s = good;
    c.change(s);
    const auto r = save_llm_settings(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(dir() / "llm-settings.json"));
  }

  LlmSettings s = good;
  s.glm.model = "  glm-4.7\t";
  s.deepseek.base_url = "  https://api.deepseek.com ";
  ASSERT_TRUE(save_llm_settings(s));
  const LlmSettings back = load_llm_settings(dir());
  EXPECT_EQ(back.glm.model, "glm-4.7");                               // trimmed
  EXPECT_EQ(back.deepseek.base_url, "  https://api.deepseek.com ");  // as entered
  EXPECT_EQ(back.active, LlmProvider::Glm);
  EXPECT_EQ(back.glm.input_price_usd_per_mtok, 0.27);
  const std::string text = file_text(dir() / "llm-settings.json");
  EXPECT_NE(text.find("\n  \"spendLimitUsd\": 0.0,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    \"inputPriceUsdPerMtok\": 0.27,\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  struct stat st{};
  ASSERT_EQ(::stat((dir() / "llm-settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir())) ++n;
  EXPECT_EQ(n, 1u);

  // An integer limit reads as a double and is written back with ".0".
  write_settings(std::string(kDefaultFile).replace(std::string(kDefaultFile).find("5.0"), 3, "10"));
  EXPECT_EQ(load_llm_settings(dir()).spend_limit_usd, 10.0);
  ASSERT_TRUE(save_llm_settings(load_llm_settings(dir())));
  EXPECT_NE(file_text(dir() / "llm-settings.json").find("\"spendLimitUsd\": 10.0,"), std::string::npos);
}

TEST(ReadLlmSettings, CommandArgumentReasons) {
  struct Case {
    const char* json;
    const char* reason;  // empty: accepted
  } cases[] = {
      {R"({"textExtracts":false,"spendLimitUsd":1,"deepseek":["https://a","m",0,0],"glm":["https://b","n",0,0]})", ""},
      {R"({"textExtracts":false,"spendLimitUsd":1,"deepseek":["https://a","m",0,0]})", "missing field `glm`"},
      {R"({"textExtracts":false,"spendLimitUsd":1,"deepseek":["https://a","m",0],"glm":["https://b","n",0,0]})",
       "invalid length 3, expected struct ProviderSettings with 4 elements"},
      {R"([null,false,1,["https://a","m",0,0]])", "invalid length 4, expected struct LlmSettings with 5 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct LlmSettings"},
      {R"({"active":"gpt","textExtracts":false,"spendLimitUsd":1,"deepseek":["https://a","m",0,0],"glm":["https://b","n",0,0]})",
       "unknown variant `gpt`, expected `deepseek` or `glm`"},
  };
  for (const auto& c : cases) {
    const auto r = read_llm_settings(Json::parse(c.json));
    if (*c.reason == '\0') {
      EXPECT_TRUE(r) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.reason);
    }
  }
}

}  // namespace
}  // namespace kd::llm
