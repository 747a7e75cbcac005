// What ties the assisted analysis to a case's audit log: the examiner's
// consent to send text extracts is an "llm.consent" entry of that log, and no
// analysis runs on a case whose log does not exist yet (only an acquisition
// starts one) or is broken.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "forensics/audit_log.h"
#include "llm/provider.h"

namespace kd::llm {

inline constexpr std::string_view kNoCaseLog = "this case has no audit log yet; run the acquisition first";
inline constexpr std::string_view kAnalysisOff = "assisted analysis is off: choose this engine in Settings first";

// "provider={} model={} scope=text_extracts".
std::string consent_detail(LlmProvider p, std::string_view model);

// The log of a case for appending; refuses a case folder without "audit.log"
// (nothing is created) and a broken or unreadable log.
Expected<forensics::AuditLog, std::string> open_case_audit_log(std::string_view case_dir);

// Whether the intact case log holds a consent entry for this provider and
// model (compared byte for byte).  A missing log is false; a broken one fails.
Expected<bool, std::string> has_llm_consent(std::string_view case_dir, LlmProvider p, std::string_view model);

// The work of llm_record_consent.
Expected<void, std::string> record_llm_consent(std::string_view case_dir, LlmProvider p, std::string_view model);

}  // namespace kd::llm
