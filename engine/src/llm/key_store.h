// The providers' access keys, kept in "llm-keys.json" in the application
// folder, each sealed with AES-256-GCM under a per-user key-encryption key
// that lives in the user's desktop keyring.  The provider's name is bound into
// the seal, so entries cannot be swapped between providers, and a file copied
// from another account (another keyring) cannot be opened.
//
// No operation here writes a key, plain or sealed, to standard error or into
// an answer; the plain key exists in memory only for one operation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/engine_error.h"
#include "llm/provider.h"
#include "llm/secret_text.h"

namespace kd::llm {

inline constexpr std::string_view kKeyFileName = "llm-keys.json";

struct KeyFile {
  std::optional<std::string> deepseek;  // Base64 of the sealed key
  std::optional<std::string> glm;
  std::optional<std::string>& entry(LlmProvider p) { return p == LlmProvider::Deepseek ? deepseek : glm; }
  const std::optional<std::string>& entry(LlmProvider p) const {
    return p == LlmProvider::Deepseek ? deepseek : glm;
  }
};

// Never fails: a missing, unreadable or malformed file has no entries.
KeyFile load_key_file(const std::filesystem::path& app_dir);
Expected<void, std::string> save_key_file(const std::filesystem::path& app_dir, const KeyFile& f);
// {"deepseek":...,"glm":...}, compact.
std::string key_file_json(const KeyFile& f);

// The work of llm_key_save: trims the key, refuses an empty one or one with
// characters outside visible ASCII, seals it and stores the entry.
Result<void> save_api_key(LlmProvider p, std::string_view key);
// The work of llm_key_clear: the entry becomes null; the file is written anyway.
Result<void> clear_api_key(LlmProvider p);
// The plain key, none when no key is stored, or the error (keyring_unavailable
// when no keyring answers, unreadable for a damaged or foreign entry).
Result<std::optional<SecretText>> load_api_key(const std::filesystem::path& app_dir, LlmProvider p);

// Visible ASCII only (U+0021 to U+007E): what an HTTP header can carry
// without a line break or a control character being injected.
bool is_valid_api_key(std::string_view key);

}  // namespace kd::llm
