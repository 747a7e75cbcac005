/*
 * Consent is a line in the case's audit log, and both sides build that line with consent_detail,
 * so the text record_llm_consent appends is exactly the text has_llm_consent looks for. Recording
 * takes the writing path through open_case_audit_log, while checking verifies the log and scans
 * the entries it returns. Changing the wording of the detail makes consents already on record stop
 * matching.
 */
#include "llm/case_gate.h"

#include <sys/stat.h>

#include "llm/settings.h"
#include "llm/text.h"

namespace kd::llm {

std::string consent_detail(LlmProvider p, std::string_view model) {
  return "provider=" + std::string(provider_name(p)) + " model=" + std::string(model) + " scope=text_extracts";
}

namespace {

// An empty folder text would name "audit.log" of the working folder.
std::filesystem::path case_log_path(std::string_view case_dir) {
  return std::filesystem::path(std::string(case_dir)) / "audit.log";
}

}  // namespace

Expected<forensics::AuditLog, std::string> open_case_audit_log(std::string_view case_dir) {
  const auto path = case_log_path(case_dir);
  struct stat st{};
  // The stat comes before open_audit_log, so a folder without a log gets the kNoCaseLog text and
  // that call is not reached.
  if (case_dir.empty() || ::stat(path.c_str(), &st) != 0) return unexpected(std::string(kNoCaseLog));
  auto log = forensics::open_audit_log(path);
  if (!log) return unexpected(log.error().text());
  return std::move(*log);
}

Expected<bool, std::string> has_llm_consent(std::string_view case_dir, LlmProvider p, std::string_view model) {
  if (case_dir.empty()) return false;
  const auto check = forensics::verify_audit_log(case_log_path(case_dir));
  if (!check) return unexpected(check.error().text());
  // This test comes before the scan, so a matching entry in a broken log does not count as
  // consent.
  if (check->broken) return unexpected(std::string("the audit log of this case is damaged; the analysis is refused"));
  // The model is compared as passed, without the trimming done when recording, so padding around
  // the name yields false.
  const std::string expected = consent_detail(p, model);
  for (const auto& e : check->entries) {
    if (e.action == "llm.consent" && e.detail == expected) return true;
  }
  return false;
}

Expected<void, std::string> record_llm_consent(std::string_view case_dir, LlmProvider p, std::string_view model) {
  KD_TRY_ASSIGN(const auto dir, app_data_dir());
  const LlmSettings s = load_llm_settings(dir);
  // Consent can be recorded just for the provider that is active in the settings.
  if (!s.active || *s.active != p) return unexpected(std::string(kAnalysisOff));
  const std::string_view trimmed = trim_unicode(model);
  if (trimmed.empty()) return unexpected(std::string("the model name is empty"));
  // The detail is blank-separated tokens: a blank inside the model would
  // make an entry that no analysis can match.
  if (contains_unicode_space(trimmed)) return unexpected(std::string("the model name may not contain white space"));
  // The log is opened after all the checks, so a refused request appends nothing.
  KD_TRY_ASSIGN(auto log, open_case_audit_log(case_dir));
  const auto e = forensics::append_audit_entry(log, "llm.consent", consent_detail(p, trimmed));
  if (!e) return unexpected(e.error().text());
  return {};
}

}  // namespace kd::llm
