// The one place that talks to a language-model provider: one chat-completions
// request (a system text and a user text) with the user's bearer key, turned
// into the reply text with its token counts or one short error text.  No
// retry, no redirect, nothing logged; the key travels in one header only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace kd::llm {

inline constexpr uint32_t kMaxReplyTokens = 1200;
inline constexpr long kProviderTimeoutMs = 120000;

struct ProviderReply {
  std::string content;  // as the provider returned it, not trimmed
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
};

struct HttpClientOptions {
  long total_timeout_ms = kProviderTimeoutMs;  // connection start to the end of the body
  std::string ca_file;                         // extra trust anchors (tests); empty: the system's
};

// One client per command invocation; not shared between threads.
class HttpClient {
 public:
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  friend Expected<HttpClient, std::string> build_http_client(const HttpClientOptions&);
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Expected<HttpClient, std::string> build_http_client(const HttpClientOptions& options = {});

// The request body: compact JSON with its keys in byte order.
std::string chat_request_body(std::string_view model, std::string_view system_text, std::string_view user_text);
// "{base, trimmed, without trailing slashes}/chat/completions".
std::string chat_completions_url(std::string_view base_url);
// "429 Too Many Requests"; a code without a standard phrase gets "<unknown status code>".
std::string status_text(long code);

Expected<ProviderReply, std::string> call_provider(HttpClient& client, std::string_view base_url, std::string_view key,
                                                   std::string_view model, std::string_view system_text,
                                                   std::string_view user_text);

}  // namespace kd::llm
