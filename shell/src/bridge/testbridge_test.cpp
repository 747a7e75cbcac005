// The test bridge's protocol, through the same client other areas use.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "common/json_read.h"
#include "testing/bridge_client.h"
#include "testing/bridge_suite.h"
#include "testing/eventually.h"
#include "testing/test_support.h"

namespace kd::testing {
namespace {

using namespace std::chrono_literals;

// Sends raw bytes and gives the status code of the reply (0: none).
int raw_status(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!write(fd, request.data(), request.size());
  char buf[64] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n < 12) return 0;
  return std::atoi(buf + 9);  // "HTTP/1.1 413 ..."
}

class Bridge : public BridgeSuite {};

TEST_F(Bridge, RefusalTextsOfTheDispatcher) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"nope", "{}", "Command nope not found"},
      {"List_disks", "{}", "Command List_disks not found"},
      {"set_scan_speed_limit", "{}", "command set_scan_speed_limit missing required key mbPerSec"},
      {"set_scan_speed_limit", R"({"mbPerSec":"fast"})",
       "invalid args `mbPerSec` for command `set_scan_speed_limit`: invalid type: string \"fast\", expected u64"},
      {"plugin:event|listen", "{}", "command plugin:event|listen missing required key event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = bridge_->invoke(c.cmd, Json::parse(c.args));
    ASSERT_FALSE(r) << json_dump(*r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto ok = bridge_->invoke("set_scan_speed_limit", {{"mbPerSec", 80}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->is_null());
  // The body is one object; args may be left out when a command takes none.
  EXPECT_EQ(bridge_->post("/invoke", R"({"cmd":"cancel_scan"})", {}).body, "{\"ok\":null}\n");
}

TEST_F(Bridge, RequestChecks) {
  const std::string good = bridge_->base_url();
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    bool with_token;
    std::string body;
    int status;
    const char* error;  // part of the body
  };
  const std::string call = R"({"cmd":"cancel_scan","args":{}})";
  const Case cases[] = {
      {"no token", {}, false, call, 401, "X-Kelvadrome-Token"},
      {"wrong token", {{"X-Kelvadrome-Token", std::string(64, '0')}}, true, call, 401, "X-Kelvadrome-Token"},
      {"token prefix", {{"X-Kelvadrome-Token", bridge_->token().substr(0, 10)}}, true, call, 401, "X-Kelvadrome-Token"},
      {"foreign Host", {{"Host", "evil.example:80"}}, true, call, 403, "wrong Host"},
      {"foreign Origin", {{"Origin", "http://evil.example"}}, true, call, 403, "wrong Origin"},
      {"null Origin", {{"Origin", "null"}}, true, call, 403, "wrong Origin"},
      {"our Origin", {{"Origin", good}}, true, call, 200, "{\"ok\":null}"},
      {"localhost Host", {{"Host", "localhost:" + std::to_string(bridge_->port())}}, true, call, 200, "{\"ok\":null}"},
      {"not JSON", {}, true, "{", 400, "invalid request body: parse error"},
      {"duplicate key", {}, true, R"({"cmd":"cancel_scan","cmd":"list_disks"})", 400, "duplicate field `cmd`"},
      {"cmd missing", {}, true, R"({"args":{}})", 400, "`cmd` must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply r = bridge_->post("/invoke", c.body, c.headers, c.with_token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }
  // A body over the cap is refused from its announced length, unread.
  {
    std::string head = "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) +
                       "\r\nX-Kelvadrome-Token: " + bridge_->token() +
                       "\r\nContent-Length: 1100000000\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(raw_status(bridge_->port(), head), 413);
  }
  // The event stream and the test endpoints need the token too.
  EXPECT_EQ(bridge_->get("/events", {}, false).status, 401);
  EXPECT_EQ(bridge_->get("/test/opened-urls", {}, false).status, 401);
  EXPECT_EQ(bridge_->post("/test/folder-picker", R"({"answers":["/x"]})", {}, false).status, 401);
}

TEST_F(Bridge, NoCrossOriginHeaders) {
  httplib::Client cli("127.0.0.1", bridge_->port());
  auto res = cli.Options("/invoke", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  HttpReply page = bridge_->get("/", {}, false);
  EXPECT_TRUE(page.status == 200 || page.status == 404) << page.status;
}

TEST_F(Bridge, EventsStreamInOrderBeforeTheAnswer) {
  bridge_->clear_events();
  for (int i = 0; i < 50; ++i) {
    auto r = bridge_->invoke("plugin:event|emit", {{"event", "order-test"}, {"payload", {{"i", i}}}});
    ASSERT_TRUE(r) << r.error();
    // The answer came after its event was written to the stream.
    auto ev = bridge_->events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().name, "order-test");
    EXPECT_EQ(ev.back().payload["i"], i);
  }
  auto last = bridge_->wait_for_event("order-test", [](const Json& p) { return p["i"] == 49; }, 10s);
  ASSERT_TRUE(last);
}

TEST_F(Bridge, FolderPickerQueueAndOpenedUrls) {
  ASSERT_TRUE(bridge_->queue_folder_answers({"/tmp/dest", std::nullopt}));
  Json options = {{"options", {{"directory", true}, {"multiple", false}, {"title", "Destination"}}}};
  auto first = bridge_->invoke("plugin:dialog|open", options);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "/tmp/dest");
  auto second = bridge_->invoke("plugin:dialog|open", options);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->is_null());
  auto empty = bridge_->invoke("plugin:dialog|open", options);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("no folder-picker answer queued"), std::string::npos);

  EXPECT_TRUE(bridge_->invoke("plugin:opener|open_url", {{"url", "https://example.org/a"}}));
  auto http = bridge_->invoke("plugin:opener|open_url", {{"url", "http://example.org/"}});
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error(), "only https addresses can be opened");
  EXPECT_EQ(bridge_->opened_urls(), std::vector<std::string>{"https://example.org/a"});
}

TEST(BridgeLifetime, ExitsWhenItsInputCloses) {
  BridgeClient b;
  ASSERT_TRUE(b.ok()) << b.start_error();
  ASSERT_TRUE(b.invoke("cancel_scan"));
  EXPECT_TRUE(b.stop());  // exited by itself, status 0
}

// The bytes written to the files without a name that process `pid` holds
// open in `folder` (the spools of call bodies; one is made as long as its
// body at once, its blocks written as the body arrives).
uint64_t spooled_bytes(pid_t pid, const std::filesystem::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    struct stat st;
    if (target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)") &&
        ::stat(e.path().c_str(), &st) == 0) {
      total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

// A large body goes to a file of its own as it arrives, not to memory: half
// way through the upload, what has come so far is in a file without a name
// in the bridge's temporary folder; the call then reads it as a whole body.
TEST(BridgeBody, ALargeBodyIsKeptInAFileAsItArrives) {
  TempDir tmp;
  BridgeClient bridge({{"TMPDIR", tmp.path().string()}});
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  std::string body = R"({"cmd":"recover_files","args":{"volumePath":"/nonexistent/volume","destDir":")" +
                     (tmp / "out").string() + R"(","files":[)";
  for (int i = 0; i < 60'000; ++i) {
    if (i) body += ',';
    body += R"({"source":"NtfsMft","record_number":)" + std::to_string(i) + R"(,"name":"f.txt","path":"/a/b","size":1})";
  }
  body += R"(],"confirmSameVolume":false,"lostVolume":null}})";
  const size_t half = body.size() / 2;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  int status = 0;
  std::string answer;
  std::thread client([&] {
    httplib::Client cli("127.0.0.1", bridge.port());
    cli.set_read_timeout(60, 0);
    auto res = cli.Post(
        "/invoke", httplib::Headers{{"X-Kelvadrome-Token", bridge.token()}}, body.size(),
        [&](size_t offset, size_t length, httplib::DataSink& sink) {
          if (offset >= half) going.wait();
          const size_t n = std::min<size_t>(length, offset < half ? half - offset : 65536);
          return sink.write(body.data() + offset, n);
        },
        "application/json");
    if (res) {
      status = res->status;
      answer = res->body;
    }
  });
  const bool spooled = eventually([&] { return spooled_bytes(bridge.pid(), tmp.path()) + (1 << 20) >= half; });
  go.set_value();
  client.join();
  EXPECT_TRUE(spooled) << spooled_bytes(bridge.pid(), tmp.path()) << " of " << half << " bytes in a file";
  EXPECT_EQ(status, 200);
  // Read whole: the call got to the volume, which is not there.
  EXPECT_NE(answer.find("\"err\":"), std::string::npos) << answer;
  EXPECT_NE(answer.find("/nonexistent/volume"), std::string::npos) << answer;
  EXPECT_EQ(spooled_bytes(bridge.pid(), tmp.path()), 0u);  // let go of with the call
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "out"));
}

}  // namespace
}  // namespace kd::testing
