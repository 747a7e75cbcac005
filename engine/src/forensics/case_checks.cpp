#include "forensics/case_checks.h"

#include "forensics/white_space.h"

namespace kd::forensics {

std::optional<std::string> missing_case_field(const CaseInfo& c) {
  if (trim_white_space(c.case_number).empty()) return "case_number_required";
  if (trim_white_space(c.examiner).empty()) return "examiner_required";
  if (trim_white_space(c.legal_authority).empty()) return "legal_authority_required";
  return std::nullopt;
}

}  // namespace kd::forensics
