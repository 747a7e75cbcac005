// A client for end-to-end tests through kelvadrome-testbridge: starts the
// bridge, calls commands, and collects the events it streams.
//
//   kd::testing::BridgeClient bridge;            // starts it; ASSERT_TRUE(bridge.ok())
//   auto r = bridge.invoke("scan_disk", {{"volumePath", dev}, {"deepScan", false}});
//   ASSERT_TRUE(r) << r.error();                 // r.value() is the ok JSON
//   auto fin = bridge.wait_for_event("scan-event", [](const kd::Json& p) {
//     return p["type"] == "Finished"; });
//
// Events are collected from the moment the bridge starts, so an event sent
// by a command is never missed; a job's events arrive before its answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/expected.h"
#include "common/json_text.h"

namespace kd::testing {

struct BridgeEvent {
  std::string name;
  Json payload;
};

struct HttpReply {
  int status = 0;  // 0: no answer (connection failed)
  std::string body;
  uint64_t event_seq = 0;  // X-Kelvadrome-Event-Seq, when given
};

// How the bridge process is started, beyond its environment.
struct BridgeLaunch {
  // A command the bridge runs under (e.g. setpriv, to drop root rights).
  std::vector<std::string> wrapper;
  // A descriptor the bridge inherits at the same number.
  int inherit_fd = -1;
};

class BridgeClient {
 public:
  // env: variables set for the bridge process on top of this process's own.
  explicit BridgeClient(std::map<std::string, std::string> env = {}, std::string exe = KD_TESTBRIDGE_PATH,
                        BridgeLaunch launch = {});
  ~BridgeClient();  // stop(), then kills a bridge that did not exit
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& start_error() const { return error_; }
  int port() const { return port_; }
  // The bridge's process (for tests that kill it at a chosen moment).
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Closes the bridge's standard input and waits up to 10 s for it to exit;
  // true when it exited by itself with status 0.
  bool stop();
  // Kills the bridge at once (SIGKILL), as a crash or a power cut of the
  // process would, and waits for it.
  void kill_now();
  // Waits up to `timeout` for the bridge (or its wrapper) to end by itself;
  // true when it did.
  bool wait_exit(std::chrono::milliseconds timeout);

  // The command's ok value, or its rejection text (or a transport failure).
  Expected<Json, std::string> invoke(const std::string& cmd, const Json& args = Json::object());
  // The same, with the rejection's code beside its text ("transport" when
  // the bridge gave no answer the page could read).
  struct Refusal {
    std::string text;
    std::string code;
  };
  Expected<Json, Refusal> call(const std::string& cmd, const Json& args = Json::object());

  // Every event received so far, in arrival order.
  std::vector<BridgeEvent> events() const;
  // The first event (received before or after the call) with that name whose
  // payload matches; nullopt after the time-out.
  std::optional<BridgeEvent> wait_for_event(const std::string& name,
                                            const std::function<bool(const Json&)>& match = nullptr,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Forgets the events received so far.
  void clear_events();

  // The folder picker's next answers (nullopt: the user cancelled).
  bool queue_folder_answers(const std::vector<std::optional<std::string>>& answers);
  std::vector<std::string> opened_urls();

  // Raw HTTP with the token unless headers say otherwise (protocol tests).
  HttpReply post(const std::string& path, const std::string& body,
                 const std::map<std::string, std::string>& headers, bool with_token = true);
  HttpReply get(const std::string& path, const std::map<std::string, std::string>& headers,
                bool with_token = true);

 private:
  void read_events();

  pid_t pid_ = -1;
  bool exited_ok_ = false;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string token_;
  std::string error_;

  std::thread events_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BridgeEvent> events_;
  uint64_t stream_seq_ = 0;  // number of the last event read from the stream
  bool stream_open_ = false;
  bool stream_ended_ = false;
};

}  // namespace kd::testing
