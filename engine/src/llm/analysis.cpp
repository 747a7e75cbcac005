/*
 * Turns a request for analysing found files into validated claims, and checks that a provider can
 * be reached. JSON readers build the request, run_analysis takes it through the gates, and
 * analyze_result_json writes the answer. The payload and its cache key are fixed before the case
 * is locked; under the lock the reply comes from the case's cache or from one paid provider call.
 * A fresh reply is written to the cache first and to the audit log second, and a failure of either
 * is returned in place of the result.
 */
#include "llm/analysis.h"

#include <algorithm>
#include <chrono>

#include "common/crypto.h"
#include "llm/case_gate.h"
#include "llm/case_lock.h"
#include "common/json_read.h"
#include "llm/key_store.h"
#include "llm/money.h"
#include "llm/reply_cache.h"
#include "llm/settings.h"
#include "llm/text.h"

namespace kd::llm {

// Takes an object by field name or an array by position. Four of the five fields are required, so
// ["a","b","c",1] is a valid item without an extract; a null extract also reads as none.
Expected<AnalyzeItem, std::string> read_analyze_item(const Json& v) {
  KD_TRY_ASSIGN(auto f, RecordReader::open(v, "AnalyzeItem", 5, 4));
  AnalyzeItem item;
  KD_TRY_ASSIGN(item.id, f.text(0, "id"));
  KD_TRY_ASSIGN(item.name, f.text(1, "name"));
  KD_TRY_ASSIGN(item.kind, f.text(2, "kind"));
  KD_TRY_ASSIGN(item.size, f.u64(3, "size"));
  KD_TRY_ASSIGN(item.extract, f.optional(4, "extract", read_text));
  return item;
}

// All four fields are required here, and the first item that cannot be read fails the whole
// request.
Expected<AnalyzeRequest, std::string> read_analyze_request(const Json& v) {
  KD_TRY_ASSIGN(auto f, RecordReader::open(v, "AnalyzeRequest", 4));
  AnalyzeRequest r;
  KD_TRY_ASSIGN(r.case_dir, f.text(0, "caseDir"));
  KD_TRY_ASSIGN(r.provider, f.field(1, "provider", read_provider));
  KD_TRY_ASSIGN(r.items, f.field(2, "items", [](const Json& items) { return read_array(items, read_analyze_item); }));
  KD_TRY_ASSIGN(r.include_text, f.boolean(3, "includeText"));
  return r;
}

std::string analyze_result_json(const AnalyzeResult& r) {
  OrderedJson o;
  o["provider"] = r.provider;
  o["model"] = r.model;
  o["promptVersion"] = std::string(kPromptVersion);
  o["payloadSha256"] = r.payload_sha256;
  o["fromCache"] = r.from_cache;
  o["promptTokens"] = r.prompt_tokens;
  o["completionTokens"] = r.completion_tokens;
  o["costMicroUsd"] = r.cost_micro_usd;
  o["redactions"] = r.redactions;
  std::string head = json_dump(o);
  head.pop_back();  // the closing brace
  // The validated part is already serialized, so it is spliced in as text. The head always has
  // members, which makes the leading comma valid: {"redactions":0} becomes
  // {"redactions":0,"validated":...}.
  return head + ",\"validated\":" + serialize_validated(r.validated) + "}";
}

namespace {

// The common start of both kinds of log detail. Later parts are appended with their own leading
// space, as in " outcome=ok".
std::string request_detail(std::string_view provider, std::string_view model, std::string_view digest) {
  return "provider=" + std::string(provider) + " model=" + std::string(model) + " payload_sha256=" + std::string(digest);
}

// The steady clock ignores changes of the system time, so the difference cannot be negative. Part
// milliseconds are cut off: 1.9 ms gives 1.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A key for the cache line of a paid reply that failed validation: unique, so
// that it counts in the case's spend but never answers a later request.
std::string spent_only_key(std::string_view cache_key) {
  std::array<uint8_t, 16> nonce{};
  random_bytes(nonce);
  // The length 16 is needed because the literal starts with a NUL byte, where a plain C string
  // would end: two NULs around 14 characters.
  return sha256_hex(std::string(cache_key) + std::string("\0rejected-reply\0", 16) + to_hex(nonce) +
                    std::to_string(unix_time_ms()));
}

}  // namespace

Result<AnalyzeResult> run_analysis(const AnalyzeRequest& req, const HttpClientOptions& http) {
  // The checks up to the lock write nothing, and their order decides which message a request with
  // several faults gets.
  if (req.items.empty()) return unexpected(std::string("there is nothing to analyse"));
  if (req.items.size() > kMaxAnalyzeItems) {
    return unexpected("analyse at most " + std::to_string(kMaxAnalyzeItems) + " items at a time");
  }
  KD_TRY_ASSIGN(const auto app_dir, app_data_dir());
  const LlmSettings settings = load_llm_settings(app_dir);
  // The request must name the provider that is active now, so one made before a change of settings
  // is refused.
  if (!settings.active || *settings.active != req.provider) return unexpected(std::string(kAnalysisOff));
  const ProviderSettings& ps = settings.provider(req.provider);
  const std::string_view pname = provider_name(req.provider);

  if (req.include_text) {
    if (!settings.text_extracts) return unexpected(std::string("text extracts are off in settings"));
    // Consent is looked up for the model set now; choosing another model needs a new consent.
    KD_TRY_ASSIGN(const bool consent, has_llm_consent(req.case_dir, req.provider, ps.model));
    if (!consent) {
      return unexpected(std::string("the examiner has not consented to sending text for this case and model"));
    }
    // Asked for text with none to send, the request would be the metadata
    // run's own and be answered as if the text had been read.
    const bool any = std::any_of(req.items.begin(), req.items.end(), [](const AnalyzeItem& i) {
      return i.extract && !trim_unicode(*i.extract).empty();
    });
    if (!any) return unexpected(std::string(kNoExtracts));
  }

  const EvidencePayload payload = build_evidence_payload(req.items, req.include_text);
  // The key covers provider, model and payload, so a run with text and one without have separate
  // cache lines.
  const std::string key = analysis_cache_key(req.provider, ps.model, payload.payload);

  if (req.case_dir.empty()) return unexpected(std::string(kNoCaseLog));
  // From here to the last append, one analysis of this case at a time: the
  // spend read from the cache stays true until this call's line is written.
  const CaseLock lock(req.case_dir);
  // Read under the lock, so the second of two identical requests finds the line the first has just
  // written.
  KD_TRY_ASSIGN(const ReplyCache cache, load_reply_cache(req.case_dir, key));
  KD_TRY_ASSIGN(auto log, open_case_audit_log(req.case_dir));
  const std::string detail = request_detail(pname, ps.model, payload.payload_sha256);

  AnalyzeResult result;
  result.provider = std::string(pname);
  result.model = ps.model;
  result.payload_sha256 = payload.payload_sha256;
  result.redactions = payload.redactions;

  // A hit is answered before the price, spend and key checks, so a repeat works without any of
  // them. Its cost stays 0 while the token counts are those of the original call.
  if (const CacheEntry* hit = find_cached_reply(cache, key)) {
    // A hit that cannot be logged is not answered.
    if (auto e = forensics::append_audit_entry(log, "llm.cache_hit", detail); !e) return unexpected(e.error().text());
    // The cache holds the raw reply, so the claims are checked again against this payload's
    // evidence ids.
    KD_TRY_ASSIGN(result.validated, validate_reply(hit->response, payload.evidence_ids));
    result.from_cache = true;
    result.prompt_tokens = hit->prompt_tokens;
    result.completion_tokens = hit->completion_tokens;
    return result;
  }

  // Refused only when both prices are zero; a single zero price still gives a usable estimate.
  if (ps.input_price_usd_per_mtok == 0.0 && ps.output_price_usd_per_mtok == 0.0) {
    return unexpected(std::string("enter the model prices in settings: without them the spend limit cannot be applied"));
  }
  const uint64_t estimate = estimate_cost_micro_usd(payload.payload.size(), ps);
  // The sum saturates so that a huge spend cannot wrap round to a small one. Reaching the limit
  // exactly is allowed: with nothing spent, an estimate of 1200 passes a limit of 1200 and fails
  // one of 1199.
  if (saturating_add(spent_micro_usd(cache), estimate) > spend_limit_micro_usd(settings)) {
    return unexpected(std::string("the spend limit for this case would be exceeded; raise it in settings to continue"));
  }
  // Two outcomes are kept apart: an error while loading, and a load that finds no key.
  KD_TRY_ASSIGN(auto api_key, load_api_key(app_dir, req.provider));
  if (!api_key) return unexpected(std::string("no key is stored for this provider"));

  const auto started = std::chrono::steady_clock::now();
  KD_TRY_ASSIGN(auto client, build_http_client(http));
  // The error is held back instead of returned at once, because a failed call must be logged
  // first.
  auto reply = call_provider(client, ps.base_url, api_key->view(), ps.model, kSystemPrompt, payload.payload);
  api_key.reset();  // the key is not needed past the call
  const uint64_t duration = elapsed_ms(started);

  // A failed call leaves no cache line and adds no cost, so the same request asks the provider
  // again.
  if (!reply) {
    const auto e = forensics::append_audit_entry(log, "llm.request",
                                                 detail + " outcome=error duration_ms=" + std::to_string(duration));
    if (!e) return unexpected(e.error().text());
    return unexpected(reply.error());
  }

  // The real cost comes from the reported tokens: 700 at 0.27 and 300 at 1.10 per million give 189
  // + 330 = 519 micro-USD.
  const uint64_t cost = reply_cost_micro_usd(reply->prompt_tokens, reply->completion_tokens, ps);
  const std::string tokens = " prompt_tokens=" + std::to_string(reply->prompt_tokens) +
                             " completion_tokens=" + std::to_string(reply->completion_tokens) +
                             " cost_micro_usd=" + std::to_string(cost);
  CacheEntry entry{key, std::string(pname), ps.model, std::string(kPromptVersion), reply->content,
                   reply->prompt_tokens, reply->completion_tokens, cost, 0};

  auto validated = validate_reply(reply->content, payload.evidence_ids);
  if (!validated) {
    // The call was paid for: its cost counts in the case's spend and the
    // request stands in the case log, but the reply answers nothing later.
    entry.key = spent_only_key(key);
    entry.created_ms = unix_time_ms();
    // The cache line goes first, so the cost is counted even if the log entry then fails.
    KD_TRY(append_cache_entry(cache, entry));
    const auto e = forensics::append_audit_entry(
        log, "llm.request", detail + " outcome=invalid_reply" + tokens + " duration_ms=" + std::to_string(duration));
    if (!e) return unexpected(e.error().text());
    return unexpected(validated.error());
  }

  entry.created_ms = unix_time_ms();
  KD_TRY(append_cache_entry(cache, entry));
  // A reply with some rejected claims is still outcome=ok; the two counts show the split. They are
  // read before the claims are moved into the result.
  const auto e = forensics::append_audit_entry(
      log, "llm.request",
      detail + " outcome=ok" + tokens + " accepted=" + std::to_string(validated->accepted.size()) +
          " rejected=" + std::to_string(validated->rejected.size()) + " duration_ms=" + std::to_string(duration));
  if (!e) return unexpected(e.error().text());

  result.prompt_tokens = reply->prompt_tokens;
  result.completion_tokens = reply->completion_tokens;
  result.cost_micro_usd = cost;
  result.validated = std::move(*validated);
  return result;
}

// Works without a case: there is no lock, spend check, cache line or log entry, though a real
// request is sent.
Result<std::string> run_connection_test(LlmProvider p, const HttpClientOptions& http) {
  KD_TRY_ASSIGN(const auto app_dir, app_data_dir());
  const LlmSettings settings = load_llm_settings(app_dir);
  if (!settings.active || *settings.active != p) return unexpected(std::string(kAnalysisOff));
  const ProviderSettings& ps = settings.provider(p);
  KD_TRY_ASSIGN(auto api_key, load_api_key(app_dir, p));
  if (!api_key) return unexpected(std::string("no key is stored for this provider"));
  KD_TRY_ASSIGN(auto client, build_http_client(http));
  KD_TRY_ASSIGN(const auto reply,
                call_provider(client, ps.base_url, api_key->view(), ps.model, "Reply with the single word OK.", "Ping."));
  // Trimming comes first so that leading line breaks do not use up the 40 characters.
  return ps.model + " \u00B7 " + std::string(first_chars(trim_unicode(reply.content), 40));
}

}  // namespace kd::llm
