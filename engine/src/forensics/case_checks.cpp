/*
 * Tests three case fields in a fixed order and returns at the first blank one, so filling that
 * field may bring up the next error.
 */
#include "forensics/case_checks.h"

#include "forensics/white_space.h"

namespace kd::forensics {

std::optional<EngineError> missing_case_field(const CaseInfo& c) {
  if (trim_white_space(c.case_number).empty()) return EngineError("case_number_required", ErrorCode::CaseNumberRequired);
  if (trim_white_space(c.examiner).empty()) return EngineError("examiner_required", ErrorCode::ExaminerRequired);
  if (trim_white_space(c.legal_authority).empty()) {
    return EngineError("legal_authority_required", ErrorCode::LegalAuthorityRequired);
  }
  return std::nullopt;
}

}  // namespace kd::forensics
