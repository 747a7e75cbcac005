// The two language-model providers of the assisted analysis.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json_text.h"

namespace kd::llm {

enum class LlmProvider { Deepseek, Glm };

// "deepseek" / "glm": the JSON text, the settings and key-file entry names.
std::string_view provider_name(LlmProvider p);
// "DeepSeek" / "GLM": the name used in messages.
std::string_view provider_display_name(LlmProvider p);
std::optional<LlmProvider> provider_from_name(std::string_view name);

// Reads the JSON forms of a provider: the text "deepseek" or "glm", or an
// object with exactly one of those keys whose value is null.  The error is the
// reader's reason (unknown variant, not a map with a single key, ...).
Expected<LlmProvider, std::string> read_provider(const Json& v);

}  // namespace kd::llm
