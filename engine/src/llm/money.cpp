/*
 * Turns token counts and dollar settings into whole micro-USD. Both cost functions work in double,
 * round there and finish in to_micro_usd, whose range checks keep the last conversion to an
 * integer defined.
 */
#include "llm/money.h"

#include <cmath>
#include <limits>

#include "llm/payload.h"

namespace kd::llm {

uint64_t to_micro_usd(double x) {
  if (std::isnan(x) || x < 0.0) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t s = a + b;
  // Unsigned addition wraps modulo 2^64, so a sum smaller than an operand means it overflowed.
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

uint64_t estimate_cost_micro_usd(uint64_t payload_bytes, const ProviderSettings& p) {
  const uint64_t tokens64 = saturating_add(payload_bytes, kSystemPrompt.size()) / kBytesPerToken;
  // Clamped, because a plain narrowing would wrap a huge payload to a small estimate.
  const uint32_t tokens = tokens64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(tokens64);
  const double x = p.output_price_usd_per_mtok * kEstimatedReplyTokens + p.input_price_usd_per_mtok * tokens;
  return to_micro_usd(std::round(x));
}

uint64_t reply_cost_micro_usd(uint32_t prompt_tokens, uint32_t completion_tokens, const ProviderSettings& p) {
  const double x = prompt_tokens * p.input_price_usd_per_mtok + completion_tokens * p.output_price_usd_per_mtok;
  return to_micro_usd(std::round(x));
}

uint64_t spend_limit_micro_usd(const LlmSettings& s) { return to_micro_usd(s.spend_limit_usd * 1000000.0); }

}  // namespace kd::llm
