// The evidence payload of an analysis (one redacted description line per
// found file, optionally with a redacted text extract), its digest, the
// system prompt sent with it and the cache key that names the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"

namespace kd::llm {

inline constexpr std::string_view kPromptVersion = "analysis-v1";
inline constexpr size_t kMaxExtractChars = 2000;
inline constexpr uint32_t kEstimatedReplyTokens = 1200;
inline constexpr uint64_t kBytesPerToken = 3;

extern const std::string_view kSystemPrompt;  // 563 characters, ASCII

struct AnalyzeItem {
  std::string id;
  std::string name;
  std::string kind;
  uint64_t size = 0;
  std::optional<std::string> extract;
};

struct EvidencePayload {
  std::string payload;         // the user message: {"evidence":[{"id":..,"text":..},...]}
  std::string payload_sha256;  // of the payload's bytes
  std::vector<std::string> evidence_ids;
  uint32_t redactions = 0;
};

// `with_extracts` is true only when the request asked for extracts and the
// consent gates passed.  Extracts are redacted whole and then cut to
// kMaxExtractChars characters.
EvidencePayload build_evidence_payload(const std::vector<AnalyzeItem>& items, bool with_extracts);

// SHA-256 hex of provider name, 0, model, 0, prompt version, 0, payload.
std::string analysis_cache_key(LlmProvider p, std::string_view model, std::string_view payload);

}  // namespace kd::llm
