/*
 * Sends one chat request through libcurl and turns the answer into text and token counts.
 * build_http_client initialises curl once per process and hands out a client owning one easy
 * handle, which call_provider resets and uses again for each request. A call checks endpoint and
 * key, assembles URL, headers and body, runs the transfer, then parses the answer before it looks
 * at the status. Failures come back as a message string. Since the handle is shared between calls,
 * one client must not serve two of them at the same time.
 */
#include "llm/provider_call.h"

#include <curl/curl.h>

#include <mutex>

#include "common/json_read.h"
#include "llm/key_scrub.h"
#include "llm/key_store.h"
#include "llm/secret_text.h"
#include "llm/settings.h"
#include "llm/text.h"

namespace kd::llm {

// Owns the curl handle. It is still null when curl_easy_init fails, hence the test in the
// destructor.
struct HttpClient::Impl {
  CURL* curl = nullptr;
  HttpClientOptions options;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the whole type to delete it.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Expected<HttpClient, std::string> build_http_client(const HttpClientOptions& options) {
  static std::once_flag once;
  static CURLcode init_result = CURLE_OK;
  // The result is kept in a static, so a failed initialisation is reported to every later caller
  // and not tried again.
  std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) return unexpected(std::string(curl_easy_strerror(init_result)));
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return unexpected(std::string("the HTTP client could not be initialised"));
  impl->options = options;
  return HttpClient(std::move(impl));
}

namespace {

constexpr std::string_view kUnreachable = "the provider could not be reached";
// The answer body is read whole before it is parsed; a reply of 1200 tokens
// is a few kilobytes, so anything past this is not a chat answer.
constexpr size_t kMaxBodyBytes = 8u << 20;

std::string str(std::string_view s) { return json_dump(Json(std::string(s))); }

// Curl may deliver the body in many pieces, so the cap is tested against the running total before
// each append. Returning fewer bytes than were offered makes curl fail the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxBodyBytes) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
};

struct Url {
  CURLU* u = curl_url();
  ~Url() { curl_url_cleanup(u); }
  // Copies the part and frees curl's own string. A missing part reads as empty, which lets the
  // caller test both cases at once.
  std::string get(CURLUPart part) const {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return {};
    std::string out(v);
    curl_free(v);
    return out;
  }
};

// Exact matches only. The IPv6 form has brackets because curl's URL parser returns the host with
// them.
bool is_loopback_host(const std::string& h) { return h == "127.0.0.1" || h == "localhost" || h == "[::1]"; }

// A missing, negative, fractional or non-numeric count reads as 0, so poor usage data does not
// discard a good reply.
uint32_t token_count(const Json& usage, const char* name) {
  if (!usage.is_object()) return 0;
  const auto it = usage.find(name);
  if (it == usage.end() || !it->is_number_unsigned()) return 0;
  return static_cast<uint32_t>(it->get<uint64_t>() & 0xFFFFFFFFull);
}

}  // namespace

// The keys are written in a fixed order, so equal inputs give equal bytes. str() adds the quotes
// and escapes to each text.
std::string chat_request_body(std::string_view model, std::string_view system_text, std::string_view user_text) {
  return "{\"max_tokens\":" + std::to_string(kMaxReplyTokens) + ",\"messages\":[{\"content\":" + str(system_text) +
         ",\"role\":\"system\"},{\"content\":" + str(user_text) + ",\"role\":\"user\"}],\"model\":" + str(model) +
         ",\"stream\":false,\"temperature\":0.1}";
}

std::string chat_completions_url(std::string_view base_url) {
  // Blanks go first, since a trailing one would hide the slashes from the loop: "base// " becomes
  // "base/chat/completions".
  std::string_view b = trim_unicode(base_url);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b) + "/chat/completions";
}

std::string status_text(long code) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return std::to_string(code) + " " + phrase;
  }
  return std::to_string(code) + " <unknown status code>";
}

Expected<ProviderReply, std::string> call_provider(HttpClient& client, std::string_view base_url, std::string_view key,
                                                   std::string_view model, std::string_view system_text,
                                                   std::string_view user_text) {
  KD_TRY(check_endpoint(base_url));
  const std::string url = chat_completions_url(base_url);

  // Parse the address the way the client will, and check again what it will
  // connect to: plain HTTP only to this machine, never with user information.
  Url parsed;
  if (!parsed.u || curl_url_set(parsed.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return unexpected(std::string(kUnreachable));
  }
  const std::string scheme = parsed.get(CURLUPART_SCHEME);
  const std::string host = parsed.get(CURLUPART_HOST);
  const bool loopback = is_loopback_host(host);
  if (host.empty() || !parsed.get(CURLUPART_USER).empty() || !parsed.get(CURLUPART_PASSWORD).empty() ||
      (scheme != "https" && !(scheme == "http" && loopback))) {
    return unexpected(std::string("the endpoint must start with https://"));
  }
  // A key that a header cannot carry (a line break would inject headers).
  if (!is_valid_api_key(key)) return unexpected(std::string(kUnreachable));

  CURL* c = client.impl()->curl;
  // Clears the options of the previous call, such as its pointers to that call's local buffers,
  // but keeps open connections for reuse.
  curl_easy_reset(c);
  const std::string body = chat_request_body(model, system_text, user_text);
  std::string answer;
  Headers headers;
  SecretText auth("Authorization: Bearer " + std::string(key));
  headers.list = curl_slist_append(headers.list, auth.c_str());
  headers.list = curl_slist_append(headers.list, "Content-Type: application/json");
  // A header name without a value removes the header: curl would otherwise add "Expect:
  // 100-continue" to larger posts and wait for an answer to it.
  headers.list = curl_slist_append(headers.list, "Expect:");
  if (!headers.list) return unexpected(std::string(kUnreachable));

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme == "https" ? "https" : "http");
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect could lead to an address that has not passed the checks above, so a 3xx answer is
  // handled as a failure below.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, client.impl()->options.total_timeout_ms);
  // The empty string switches off proxies set in the environment too, so a request to this machine
  // goes there directly.
  if (loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!client.impl()->options.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, client.impl()->options.ca_file.c_str());
  }
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Curl keeps this pointer without copying the data, so body must stay alive and unchanged until
  // the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The header list held the key: drop the client's reference to it now.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  // Status 0 means no response line arrived. A transfer that breaks later, say on the body cap
  // after a 200, is reported as "200 OK with an unreadable body".
  if (rc != CURLE_OK && status == 0) return unexpected(std::string(kUnreachable));

  const auto unreadable = [&] { return unexpected("the provider answered " + status_text(status) + " with an unreadable body"); };
  if (rc != CURLE_OK) return unreadable();
  // The strict reader's caps hold for the reply as for every JSON from outside.
  auto doc = json_parse_strict(answer);
  // This comes before the status check, so a 502 with an HTML page ends here and not with "no
  // details".
  if (!doc) return unreadable();

  if (status < 200 || status > 299) {
    std::string details = "no details";
    if (doc->is_object()) {
      const auto err = doc->find("error");
      if (err != doc->end() && err->is_object()) {
        const auto msg = err->find("message");
        // The key out first, so that the cut cannot leave a part of it.
        if (msg != err->end() && msg->is_string()) {
          details = std::string(first_chars(scrub_secrets(msg->get_ref<const std::string&>(), key), 200));
        }
      }
    }
    return unexpected("the provider answered " + status_text(status) + ": " + details);
  }

  // Points into doc, which must outlive it. It stays null if any step to
  // choices[0].message.content is missing or has the wrong type, and further choices are ignored.
  const Json* content = nullptr;
  if (doc->is_object()) {
    const auto choices = doc->find("choices");
    // The empty test must precede [0], which is undefined on an empty const array.
    if (choices != doc->end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      const Json& first = (*choices)[0];
      const auto message = first.find("message");
      if (message != first.end() && message->is_object()) {
        const auto ct = message->find("content");
        if (ct != message->end() && ct->is_string()) content = &*ct;
      }
    }
  }
  if (!content) return unexpected(std::string("the reply has no text"));
  ProviderReply reply;
  // A successful answer is scrubbed as well, in case the model's text repeats the key.
  reply.content = scrub_secrets(content->get_ref<const std::string&>(), key);
  if (const auto usage = doc->find("usage"); usage != doc->end()) {
    reply.prompt_tokens = token_count(*usage, "prompt_tokens");
    reply.completion_tokens = token_count(*usage, "completion_tokens");
  }
  return reply;
}

}  // namespace kd::llm
