// Money of the assisted analysis: whole micro-USD in unsigned 64-bit
// integers.  Prices are US dollars per million tokens, so tokens times price
// is micro-USD.  Sums saturate instead of wrapping.
#pragma once

#include <cstdint>

#include "llm/settings.h"

namespace kd::llm {

// A negative value or NaN gives 0, 2^64 and above the largest amount, else
// the integer part.
uint64_t to_micro_usd(double x);
uint64_t saturating_add(uint64_t a, uint64_t b);

// ((payload bytes + system prompt length) / 3) input tokens and 1200 reply
// tokens at the provider's prices, rounded half away from zero.
uint64_t estimate_cost_micro_usd(uint64_t payload_bytes, const ProviderSettings& p);
uint64_t reply_cost_micro_usd(uint32_t prompt_tokens, uint32_t completion_tokens, const ProviderSettings& p);
// spendLimitUsd times 1,000,000, the fraction dropped.
uint64_t spend_limit_micro_usd(const LlmSettings& s);

}  // namespace kd::llm
