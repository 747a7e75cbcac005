// The assisted analysis of a selection of found files: every gate in its
// fixed order, the redacted payload, the case's reply cache, the provider
// call under the case's spend limit, reply validation and the audit entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.h"
#include "common/json_text.h"
#include "llm/payload.h"
#include "llm/provider.h"
#include "llm/provider_call.h"
#include "llm/validate.h"

namespace kd::llm {

inline constexpr size_t kMaxAnalyzeItems = 200;
// The refusal of a request for text extracts whose items carry none.
inline constexpr std::string_view kNoExtracts = "none of the items has a text extract to send";

struct AnalyzeRequest {
  std::string case_dir;
  LlmProvider provider = LlmProvider::Deepseek;
  std::vector<AnalyzeItem> items;
  bool include_text = false;
};

struct AnalyzeResult {
  std::string provider;
  std::string model;
  std::string payload_sha256;
  bool from_cache = false;
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  uint64_t cost_micro_usd = 0;
  uint32_t redactions = 0;
  ValidatedHypotheses validated;
};

// The record rules of the command argument `request`; the error is the reader's reason.
Expected<AnalyzeRequest, std::string> read_analyze_request(const Json& v);
Expected<AnalyzeItem, std::string> read_analyze_item(const Json& v);

// The answer: {"provider":..,"model":..,"promptVersion":..,"payloadSha256":..,
// "fromCache":..,"promptTokens":..,"completionTokens":..,"costMicroUsd":..,
// "redactions":..,"validated":{...}}.
std::string analyze_result_json(const AnalyzeResult& r);

// The work of llm_analyze.  Analyses of one case folder run one at a time
// (from the cache read to the last append), so the spend limit and the case
// log hold when the page starts several at once.
Result<AnalyzeResult> run_analysis(const AnalyzeRequest& request, const HttpClientOptions& http = {});

// The work of llm_test_connection: "{model} · {first 40 characters of the
// trimmed reply}".  Writes nothing.
Result<std::string> run_connection_test(LlmProvider p, const HttpClientOptions& http = {});

}  // namespace kd::llm
