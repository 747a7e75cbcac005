// Assisted-analysis commands: settings, keys, consent, analysis, connection test.
#include <openssl/crypto.h>

#include "commands/commands.h"
#include "llm/analysis.h"
#include "llm/case_gate.h"
#include "llm/key_store.h"
#include "llm/secret_text.h"
#include "llm/settings.h"

namespace kd::shell {
namespace {

ReadResult<llm::LlmProvider> read_llm_provider(const Json& v) { return llm::read_provider(v); }

// Our answers are written as JSON text by the assisted analysis (fixed key
// order, exact numbers); the shell carries them as values.
CommandResult answer_from_text(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return unexpected(std::string("the answer could not be formed"));
  }
}

template <class E>
CommandResult void_result(const Expected<void, E>& r) {
  if (!r) return unexpected(Rejection(r.error()));
  return nullptr;
}

// The key argument has been read into a SecretText: wipe the copy the call
// carried.
void wipe_key_argument(Json& args) {
  if (!args.is_object()) return;
  const auto it = args.find("key");
  if (it == args.end() || !it->is_string()) return;
  auto& s = it->get_ref<std::string&>();
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace

CommandResult llm_settings_get(App&, const CommandArgs&) {
  const auto dir = llm::app_data_dir();
  if (!dir) return unexpected(dir.error());
  const llm::KeyFile keys = llm::load_key_file(*dir);
  KD_TRY_ASSIGN(Json settings, answer_from_text(llm::settings_json_compact(llm::load_llm_settings(*dir))));
  Json out = Json::object();
  out["settings"] = std::move(settings);
  out["deepseekHasKey"] = keys.deepseek.has_value();
  out["glmHasKey"] = keys.glm.has_value();
  return out;
}

CommandResult llm_settings_save(App&, const CommandArgs& a) {
  KD_TRY_ASSIGN(auto settings, a.get("settings", llm::read_llm_settings));
  return void_result(llm::save_llm_settings(settings));
}

CommandResult llm_record_consent(App&, const CommandArgs& a) {
  KD_TRY_ASSIGN(auto case_dir, a.text("caseDir"));
  KD_TRY_ASSIGN(auto provider, a.get("provider", read_llm_provider));
  KD_TRY_ASSIGN(auto model, a.text("model"));
  return void_result(llm::record_llm_consent(case_dir, provider, model));
}

CommandResult llm_key_clear(App&, const CommandArgs& a) {
  KD_TRY_ASSIGN(auto provider, a.get("provider", read_llm_provider));
  return void_result(llm::clear_api_key(provider));
}

void llm_key_save(Invocation inv) {
  const CommandArgs a = args_of(inv);
  auto provider = a.get("provider", read_llm_provider);
  if (!provider) return refuse(inv, provider.error());
  auto key_text = a.text("key");
  if (!key_text) return refuse(inv, key_text.error());
  llm::SecretText key(std::move(*key_text));
  wipe_key_argument(inv.args);
  answer(inv, void_result(llm::save_api_key(*provider, key.view())));
}

// Both network commands wait up to the provider's time-out; they run on a
// blocking-pool thread so the run time's few workers stay free meanwhile.
void llm_analyze(Invocation inv) {
  auto request = args_of(inv).get("request", llm::read_analyze_request);
  if (!request) return refuse(inv, request.error());
  run_blocking(std::move(inv), [req = std::move(*request)]() -> CommandResult {
    const auto r = llm::run_analysis(req);
    if (!r) return unexpected(r.error());
    return answer_from_text(llm::analyze_result_json(*r));
  });
}

void llm_test_connection(Invocation inv) {
  auto provider = args_of(inv).get("provider", read_llm_provider);
  if (!provider) return refuse(inv, provider.error());
  run_blocking(std::move(inv), [p = *provider]() -> CommandResult {
    auto r = llm::run_connection_test(p);
    if (!r) return unexpected(r.error());
    return Json(std::move(*r));
  });
}

}  // namespace kd::shell
