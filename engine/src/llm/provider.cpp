/*
 * Maps the providers to their text forms and reads one from JSON. Names match exactly, case
 * included, and both JSON shapes go through provider_from_name. A new provider needs a branch
 * there and in both name functions, which treat whatever is not Deepseek as GLM, and a place in
 * the unknown_variant text.
 */
#include "llm/provider.h"

namespace kd::llm {

std::string_view provider_name(LlmProvider p) {
  return p == LlmProvider::Deepseek ? "deepseek" : "glm";
}

std::string_view provider_display_name(LlmProvider p) {
  return p == LlmProvider::Deepseek ? "DeepSeek" : "GLM";
}

std::optional<LlmProvider> provider_from_name(std::string_view name) {
  if (name == "deepseek") return LlmProvider::Deepseek;
  if (name == "glm") return LlmProvider::Glm;
  return std::nullopt;
}

namespace {
std::string unknown_variant(const std::string& name) {
  return "unknown variant `" + name + "`, expected `deepseek` or `glm`";
}
}  // namespace

Expected<LlmProvider, std::string> read_provider(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto p = provider_from_name(s)) return *p;
    return unexpected(unknown_variant(s));
  }
  if (v.is_object()) {
    // Checked before begin() is read, since an empty object has no entry to look at.
    if (v.size() != 1) return unexpected(std::string("invalid type: map, expected map with a single key"));
    const auto it = v.begin();
    const auto p = provider_from_name(it.key());
    if (!p) return unexpected(unknown_variant(it.key()));
    if (!it.value().is_null()) return unexpected(std::string("invalid type: ") + it.value().type_name() + ", expected unit variant");
    return *p;
  }
  return unexpected(std::string("invalid type: ") + v.type_name() + ", expected string or map");
}

}  // namespace kd::llm
