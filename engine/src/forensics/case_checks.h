// The checks an acquisition makes on its case before anything is imaged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "forensics/records.h"

namespace kd::forensics {

// The text without the characters of the Unicode White_Space property at
// either end.
std::string_view trim_white_space(std::string_view s);

// "case_number_required", "examiner_required" or "legal_authority_required"
// for the first of the three that is empty after trimming; nothing when all
// three are given.
std::optional<std::string> missing_case_field(const CaseInfo& c);

}  // namespace kd::forensics
