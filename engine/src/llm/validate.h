// Checks a model's reply before anything of it reaches the examiner: every
// hypothesis needs a bounded claim, a known confidence level and at least one
// citation, each one an id of the evidence that was sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace kd::llm {

enum class Confidence { Low, Medium, High };
std::string_view confidence_name(Confidence c);

struct AcceptedHypothesis {
  std::string claim;
  Confidence confidence;
  std::vector<std::string> evidence_refs;
};

struct RejectedHypothesis {
  std::string claim;
  std::string reason;  // "no_claim", "claim_too_long", "unknown_confidence", "no_evidence", "unknown_evidence"
};

struct ValidatedHypotheses {
  std::vector<AcceptedHypothesis> accepted;
  std::vector<RejectedHypothesis> rejected;
};

inline constexpr size_t kMaxClaimChars = 500;

// The error is "the reply contains no JSON object" or "invalid JSON: {}".
Expected<ValidatedHypotheses, std::string> validate_reply(std::string_view reply,
                                                          const std::vector<std::string>& known_ids);

// {"accepted":[...],"rejected":[...]}, compact.
std::string serialize_validated(const ValidatedHypotheses& v);

}  // namespace kd::llm
