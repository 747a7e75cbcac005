// Assisted-analysis settings: which provider is active, whether text extracts
// may be sent, the spend limit per case, and each provider's endpoint, model
// and prices.  Kept in "llm-settings.json" in the per-user application folder
// and read afresh by every operation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json_text.h"
#include "llm/provider.h"

namespace kd::llm {

struct ProviderSettings {
  std::string base_url;  // "baseUrl": "/chat/completions" is appended to it
  std::string model;     // "model"
  double input_price_usd_per_mtok = 0.0;
  double output_price_usd_per_mtok = 0.0;
  bool operator==(const ProviderSettings&) const = default;
};

struct LlmSettings {
  std::optional<LlmProvider> active;  // none: the assisted analysis is off
  bool text_extracts = false;
  double spend_limit_usd = 5.0;
  ProviderSettings deepseek;
  ProviderSettings glm;

  const ProviderSettings& provider(LlmProvider p) const { return p == LlmProvider::Deepseek ? deepseek : glm; }
  bool operator==(const LlmSettings&) const = default;
};

inline constexpr std::string_view kSettingsFileName = "llm-settings.json";
inline constexpr std::string_view kDefaultDeepseekEndpoint = "https://api.deepseek.com";
inline constexpr std::string_view kDefaultGlmEndpoint = "https://open.bigmodel.cn/api/paas/v4";

LlmSettings default_llm_settings();

// The per-user application folder: $XDG_CONFIG_HOME (else $HOME/.config)
// joined with "kelvadrome", created (owner-only) when missing.  A folder of
// an earlier version named "Kelvadrome" is moved there at the first use.
Expected<std::filesystem::path, std::string> app_data_dir();
// The move: old_dir renamed to dir when dir does not exist; else each entry
// dir lacks moved into it, and old_dir removed once empty.
void move_earlier_app_dir(const std::filesystem::path& old_dir, const std::filesystem::path& dir);

// The settings file's values, or the defaults as a whole when the file is
// missing, unreadable or does not read by the record rules.  Never fails.
LlmSettings load_llm_settings(const std::filesystem::path& app_dir);

// Reads an LlmSettings value by the record rules (object or five-element
// array; `active` may be missing).  The error is the reader's reason.
Expected<LlmSettings, std::string> read_llm_settings(const Json& v);
Expected<ProviderSettings, std::string> read_provider_settings(const Json& v);

// The one rule for a provider endpoint: "https://" and something after it,
// or plain HTTP to this machine only ("http://127.0.0.1:" or
// "http://localhost:", a port of digits, no user information).
Expected<void, std::string> check_endpoint(std::string_view endpoint);

// Validates both providers and the spend limit, then writes the file.  Model
// names are stored trimmed and may not hold white space.
Expected<void, std::string> save_llm_settings(const LlmSettings& s);

// The number text of the settings file and answers: shortest round-trip
// digits, ".0" on whole numbers below 1e16, exponent form outside
// 1e-5 .. 1e16 ("5.0", "0.1", "1e16", "1e-7").  Not finite gives "null".
std::string settings_number_text(double v);
// The settings as the file holds them (two-space indentation, no final line
// feed) and compactly (inside command answers).
std::string settings_json_pretty(const LlmSettings& s);
std::string settings_json_compact(const LlmSettings& s);

}  // namespace kd::llm
