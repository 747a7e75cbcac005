/*
 * Runs the provider call end to end against a local ChatServer: a test sets the answer, makes a
 * call through a fresh client and compares the reply or the error text exactly. The server also
 * records the requests it receives, so the tests check the bytes sent and how many requests
 * arrived, including that a refused call sends none. An answer has to be set before the call that
 * should receive it.
 */
#include "llm/provider_call.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/chat_server.h"

namespace kd::llm {
namespace {

using kd::testing::chat_completion_body;
using kd::testing::ChatAnswer;
using kd::testing::ChatServer;

// Some rows of the answer table repeat this key literally, so a change here has to be made there
// too.
constexpr std::string_view kKey = "sk-loopback-0123456789";

// Builds a new client each time, so nothing carries over from one case to the next. A failed build
// comes back as the same kind of error as a failed call. The middle dot in the user text takes two
// bytes in UTF-8, which makes a length counted in characters differ from one counted in bytes.
Expected<ProviderReply, std::string> call(const std::string& base, std::string_view key = kKey, long timeout_ms = 20000,
                                          const std::string& ca = "") {
  auto client = build_http_client({timeout_ms, ca});
  if (!client) return unexpected(client.error());
  return call_provider(*client, base, key, "model-x", "sys", "user \u00b7 text");
}

TEST(ProviderCall, SendsExactlyOneRequestOfKnownBytes) {
  ChatServer server;
  ASSERT_TRUE(server.ok());
  // The blanks and the line feed around the reply must come back unchanged.
  server.answer_with(ChatAnswer{200, chat_completion_body("  the reply\n", 12, 34)});
  // A dead proxy in the environment: loopback calls must not use it.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  // Blanks, a tab and two slashes surround the base, yet the request line below must hold
  // /v1/chat/completions.
  const auto r = call("  " + server.base_url() + "/v1// \t");
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, "  the reply\n");
  EXPECT_EQ(r->prompt_tokens, 12u);
  EXPECT_EQ(r->completion_tokens, 34u);

  // Keys are sorted at both levels, with content before role. The text is compared with the
  // builder's result and then with what arrived, so a difference between the two shows up.
  const std::string body =
      "{\"max_tokens\":1200,\"messages\":[{\"content\":\"sys\",\"role\":\"system\"},"
      "{\"content\":\"user \u00b7 text\",\"role\":\"user\"}],\"model\":\"model-x\",\"stream\":false,\"temperature\":0.1}";
  EXPECT_EQ(chat_request_body("model-x", "sys", "user \u00b7 text"), body);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The request is compared as one string, so an additional header, another header order or a
  // Content-Length counted in characters fails here.
  EXPECT_EQ(reqs[0], "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\nAccept: */*\r\nAuthorization: Bearer " + std::string(kKey) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
}

// The order of redacting and cutting shows in the row with 190 letters: these and " key " make 195
// characters, so just "[reda" fits into the limit of 200. Had the cut come first, part of the key
// would remain. Token counts of -1, 2.5 and "7" are expected as 0, and 4294967301, which is 2^32 +
// 5, as 5.
TEST(ProviderCall, EveryAnswerAndItsText) {
  ChatServer server;
  ASSERT_TRUE(server.ok());
  const std::string long_msg(250, 'm');
  struct Case {
    ChatAnswer answer;
    std::string error;  // empty: success
    std::string content = "";
    uint32_t prompt = 0, completion = 0;
  } cases[] = {
      {{401, R"({"error":{"message":"bad key","type":"auth"}})"}, "the provider answered 401 Unauthorized: bad key"},
      {{401, R"({"error":{"message":")" + long_msg + R"("}})"},
       "the provider answered 401 Unauthorized: " + long_msg.substr(0, 200)},
      {{429, R"({"error":{"message":"slow down"}})"}, "the provider answered 429 Too Many Requests: slow down"},
      // A provider that echoes the credential: the key never comes through.
      {{401, R"({"error":{"message":"bad header {authorization}"}})", ChatAnswer::Stall::None, 0, true},
       "the provider answered 401 Unauthorized: bad header Authorization: Bearer [redacted]"},
      {{401, R"({"error":{"message":")" + long_msg.substr(0, 190) + R"( key sk-loopback-0123456789"}})"},
       "the provider answered 401 Unauthorized: " + long_msg.substr(0, 190) + " key [reda"},
      {{403, R"({"error":{"message":"token 'bearer\tabc.DEF+/=' refused; BEARER x"}})"},
       "the provider answered 403 Forbidden: token 'bearer\t[redacted]' refused; BEARER [redacted]"},
      {{200, chat_completion_body("seen: {authorization} and sk-loopback-0123456789.", 1, 1), ChatAnswer::Stall::None, 0, true},
       "", "seen: Authorization: Bearer [redacted] and [redacted].", 1, 1},
      {{500, R"({"detail":"x"})"}, "the provider answered 500 Internal Server Error: no details"},
      {{500, R"({"error":{"message":7}})"}, "the provider answered 500 Internal Server Error: no details"},
      {{302, R"({})"}, "the provider answered 302 Found: no details"},  // never followed
      {{599, R"({})"}, "the provider answered 599 <unknown status code>: no details"},
      {{502, "<html>bad gateway</html>"}, "the provider answered 502 Bad Gateway with an unreadable body"},
      {{200, "not json"}, "the provider answered 200 OK with an unreadable body"},
      {{200, R"({"choices":[]})"}, "the reply has no text"},
      {{200, R"({"choices":[{"message":{"content":null}}]})"}, "the reply has no text"},
      {{200, R"({"choices":[{"text":"x"}]})"}, "the reply has no text"},
      {{200, R"({"choices":[{"message":{"content":""}}]})"}, "", ""},
      {{200, R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})"}, "", "a"},
      {{200, R"({"choices":[{"message":{"content":"b"}}],"usage":{"prompt_tokens":4294967301,"completion_tokens":"7"}})"},
       "", "b", 5, 0},
      // Nesting past the reader's depth cap, and a key given twice, are not read.
      {{200, R"({"choices":[{"message":{"content":"c"}}],"x":)" + std::string(300, '[') + std::string(300, ']') + "}"},
       "the provider answered 200 OK with an unreadable body"},
      {{200, R"({"choices":[{"message":{"content":"c","content":"d"}}]})"},
       "the provider answered 200 OK with an unreadable body"},
  };
  for (const auto& c : cases) {
    server.answer_with(c.answer);
    const auto r = call(server.base_url());
    if (c.error.empty()) {
      // ASSERT leaves the test at once, so the reply is not read after an unexpected error.
      ASSERT_TRUE(r) << c.answer.body << ": " << r.error();
      EXPECT_EQ(r->content, c.content);
      EXPECT_EQ(r->prompt_tokens, c.prompt) << c.answer.body;
      EXPECT_EQ(r->completion_tokens, c.completion) << c.answer.body;
    } else {
      ASSERT_FALSE(r) << c.answer.body;
      EXPECT_EQ(r.error(), c.error);
      // Checked apart from the exact text, so that a row whose expected error held the key by
      // mistake would still fail.
      EXPECT_EQ(r.error().find(kKey), std::string::npos);
    }
  }
  // One request for each row: a retry, or a followed redirect in the 302 row, would raise the
  // count.
  EXPECT_EQ(server.request_count(), std::size(cases));
}

// What had arrived when the 700 ms ran out decides the error. Without headers there is no status
// to report; after them the 200 is known, but the body stops at {"choices": and cannot be parsed.
TEST(ProviderCall, TimeOutsBeforeAndAfterTheHeaders) {
  ChatServer server;
  ASSERT_TRUE(server.ok());
  server.answer_with(ChatAnswer{200, "", ChatAnswer::Stall::BeforeHeaders});
  EXPECT_EQ(call(server.base_url(), kKey, 700).error(), "the provider could not be reached");
  server.answer_with(ChatAnswer{200, "{\"choices\":", ChatAnswer::Stall::AfterHeaders});
  EXPECT_EQ(call(server.base_url(), kKey, 700).error(), "the provider answered 200 OK with an unreadable body");
}

// Plain http with user information is refused even though the real host in those rows is a
// loopback one. The key with a line break would end its header and start another, so it must be
// stopped before sending.
TEST(ProviderCall, RefusalsSendNothing) {
  ChatServer server;
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string base;
    std::string key;
    std::string error;
  } cases[] = {
      {"http://example.com", std::string(kKey), "the endpoint must start with https://"},
      // The host after the user information is what a client would reach.
      {"http://localhost:@127.0.0.1:" + port, std::string(kKey), "the endpoint must start with https://"},
      {"http://127.0.0.1:" + port + "@localhost:" + port, std::string(kKey), "the endpoint must start with https://"},
      {server.base_url(), "abc\r\nX-Injected: 1", "the provider could not be reached"},
      {server.base_url(), "", "the provider could not be reached"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.base, c.key).error(), c.error) << c.base;
  }
  // Rows that use this server's port would have been counted here, so zero shows that they were
  // refused before a request went out.
  EXPECT_EQ(server.request_count(), 0u);
  // Nothing listens on a port that was just closed.
  int closed_port;
  {
    // The inner scope destroys the server and leaves its port number for the call below.
    ChatServer gone;
    closed_port = gone.port();
  }
  EXPECT_EQ(call("http://127.0.0.1:" + std::to_string(closed_port)).error(), "the provider could not be reached");
}

TEST(ProviderCall, TlsWithATestCertificate) {
  ChatServer server(true);
  ASSERT_TRUE(server.ok());
  server.answer_with(ChatAnswer{200, chat_completion_body("over tls", 1, 2)});
  // Only the server's own certificate file makes this call succeed; the second call below goes to
  // the same server without it.
  const auto ok = call(server.base_url() + "/api/", kKey, 20000, server.ca_file());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->content, "over tls");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("POST /api/chat/completions HTTP/1.1\r\n"));
  // A certificate nobody vouches for is refused before anything is sent.
  EXPECT_EQ(call(server.base_url()).error(), "the provider could not be reached");
  // Still the one request of the first call.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace kd::llm
