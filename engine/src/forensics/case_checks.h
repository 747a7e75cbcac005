// The checks an acquisition makes on its case before anything is imaged.
#pragma once

#include <optional>
#include <string>

#include "forensics/records.h"

namespace kd::forensics {

// "case_number_required", "examiner_required" or "legal_authority_required"
// (each its own code) for the first of the three that is empty after
// trimming white space; nothing when all three are given.
std::optional<EngineError> missing_case_field(const CaseInfo& c);

}  // namespace kd::forensics
