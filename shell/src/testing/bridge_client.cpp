/*
 * Starts the bridge as a child process, learns its port and token from one line of its output,
 * then talks to it over HTTP on the loopback address. One thread reads the event stream into a
 * list, while each command or raw request opens its own connection on the caller's thread. The
 * list, the sequence number and the two stream flags are shared under one mutex, with one
 * condition variable to wake the waiters. Shutting down ends the process before joining the
 * thread, because the process's end is what closes the stream that thread reads.
 */
#include "testing/bridge_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <cstring>

#include "common/json_read.h"

extern char** environ;

namespace kd::testing {

namespace {

// Reads one line from fd within the time-out.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  // The time-out covers the whole line: each turn polls only for what is left, so bytes that
  // trickle in cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
    // The newline is tested first, so a line of exactly 4096 characters still passes and one more
    // gives up.
    if (line.size() > 4096) return std::nullopt;
  }
}

httplib::Headers headers_of(const std::map<std::string, std::string>& h) {
  httplib::Headers out;
  for (const auto& [k, v] : h) out.emplace(k, v);
  return out;
}

}  // namespace

BridgeClient::BridgeClient(std::map<std::string, std::string> env, std::string exe, BridgeLaunch launch) {
  int in[2], out[2];
  // Close-on-exec keeps the child from holding its own copy of the write end of its input; with
  // one, closing ours would never show it an end of file. The dup2 actions below make copies
  // without the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    // An inherited variable that env also sets is left out, so each such name reaches the child
    // once, with env's value.
    if (eq != std::string::npos && env.count(s.substr(0, eq))) continue;
    env_text.push_back(std::move(s));
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The pointers are taken only once env_text is complete, since growing the vector would move the
  // strings they point into.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::vector<std::string> args = launch.wrapper;
  args.push_back(exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int inherited_flags = launch.inherit_fd >= 0 ? fcntl(launch.inherit_fd, F_GETFD) : -1;
  // The descriptor loses close-on-exec just for the spawn and gets its old flags back afterwards,
  // so processes started later do not inherit it through this change.
  if (inherited_flags >= 0) fcntl(launch.inherit_fd, F_SETFD, inherited_flags & ~FD_CLOEXEC);
  // A wrapper is looked up on PATH (strace), the bridge is given by its path.
  int rc = launch.wrapper.empty() ? posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data())
                                  : posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  if (inherited_flags >= 0) fcntl(launch.inherit_fd, F_SETFD, inherited_flags);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // With our copy of the write end closed, a bridge that dies early gives read_line an end of file
  // instead of a wait for the full time-out.
  close(out[1]);
  stdin_fd_ = in[1];
  // The spawn calls return the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    error_ = "cannot start " + exe + ": " + std::strerror(rc);
    return;
  }
  auto line = read_line(out[0], std::chrono::seconds(30));
  close(out[0]);
  if (!line) {
    error_ = "the bridge printed no port line";
    return;
  }
  auto hello = json_parse_strict(*line);
  if (!hello || !hello->is_object() || !(*hello)["port"].is_number_unsigned() || !(*hello)["token"].is_string()) {
    error_ = "unexpected first line from the bridge: " + *line;
    return;
  }
  port_ = (*hello)["port"].get<int>();
  token_ = (*hello)["token"].get<std::string>();

  // Started only after port_ and token_ are set, because the thread reads both without the lock.
  events_thread_ = std::thread([this] { read_events(); });
  std::unique_lock<std::mutex> lock(mu_);
  // Waiting for either flag lets a refused or broken stream fail at once rather than after 30
  // seconds.
  if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stream_open_ || stream_ended_; }) ||
      !stream_open_) {
    error_ = "the event stream did not open";
  }
}

bool BridgeClient::stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);  // the bridge exits when its input closes
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {  // up to 10 s
      gone = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) usleep(50'000);
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    // The result is kept in a member, so a second call, which finds no process left, returns the
    // same answer.
    exited_ok_ = gone && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
  }
  if (events_thread_.joinable()) events_thread_.join();
  return exited_ok_;
}

// Also needed after a failed start, as destroying a thread that is still joinable would terminate
// the program.
BridgeClient::~BridgeClient() { stop(); }

void BridgeClient::kill_now() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (events_thread_.joinable()) events_thread_.join();
}

bool BridgeClient::wait_exit(std::chrono::milliseconds timeout) {
  // With no process left to wait for, the answer is true at once. Standard input stays open during
  // the wait, so the exit is not caused by this client; after a time-out pid_ is kept, and stop or
  // kill_now can still end the bridge.
  if (pid_ <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(20'000);
  }
  pid_ = -1;
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (events_thread_.joinable()) events_thread_.join();
  return true;
}

void BridgeClient::read_events() {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(60, 0);
  cli.set_connection_timeout(10, 0);
  std::string partial;
  auto res = cli.Get(
      "/events", httplib::Headers{{"X-Kelvadrome-Token", token_}},
      [&](const httplib::Response& r) {
        std::lock_guard<std::mutex> lock(mu_);
        stream_open_ = r.status == 200;
        // The header gives the number the count starts from. With 7 here, three event lines bring
        // stream_seq_ to 10.
        stream_seq_ = std::strtoull(r.get_header_value("X-Kelvadrome-Event-Seq").c_str(), nullptr, 10);
        cv_.notify_all();
        return r.status == 200;
      },
      [&](const char* data, size_t n) {
        // A chunk may end in the middle of a line; the rest stays in partial until its newline
        // arrives.
        partial.append(data, n);
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          std::string line = partial.substr(0, nl);
          partial.erase(0, nl + 1);
          if (line.empty()) continue;  // keep-alive
          auto v = json_parse_strict(line);
          std::lock_guard<std::mutex> lock(mu_);
          // Counted even when the line cannot be parsed, otherwise the number would fall behind
          // the bridge's and call would wait in vain.
          ++stream_seq_;
          if (v && v->is_object() && (*v)["event"].is_string()) {
            events_.push_back({(*v)["event"].get<std::string>(), (*v)["payload"]});
          }
          cv_.notify_all();
        }
        return true;
      });
  (void)res;
  std::lock_guard<std::mutex> lock(mu_);
  // Set however the request ended, so that no waiter sits out its time-out for events that cannot
  // come.
  stream_ended_ = true;
  cv_.notify_all();
}

Expected<Json, std::string> BridgeClient::invoke(const std::string& cmd, const Json& args) {
  auto r = call(cmd, args);
  if (!r) return unexpected(std::move(r.error().text));
  return std::move(r).value();
}

Expected<Json, BridgeClient::Refusal> BridgeClient::call(const std::string& cmd, const Json& args) {
  auto transport = [](std::string text) { return unexpected(Refusal{std::move(text), "transport"}); };
  HttpReply r = post("/invoke", json_dump(Json{{"cmd", cmd}, {"args", args}}), {});
  if (r.status == 0) return transport("the bridge did not answer");
  {
    // Every event sent before the answer is read before invoke returns.
    std::unique_lock<std::mutex> lock(mu_);
    // If the answer carries 9, this waits until the stream has reached 9. An answer without the
    // header has 0 and passes at once, and after 10 seconds the answer is used regardless.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stream_ended_ || stream_seq_ >= r.event_seq; });
  }
  auto v = json_parse_strict(r.body);
  if (!v || !v->is_object()) return transport("unreadable answer (" + std::to_string(r.status) + "): " + r.body);
  // The key's presence decides, so a command whose ok value is null still succeeds.
  if (v->contains("ok")) return (*v)["ok"];
  if (v->contains("err") && (*v)["err"].is_string()) {
    const Json& code = (*v)["code"];
    return unexpected(Refusal{(*v)["err"].get<std::string>(), code.is_string() ? code.get<std::string>() : ""});
  }
  return transport("unreadable answer: " + r.body);
}

std::vector<BridgeEvent> BridgeClient::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

void BridgeClient::clear_events() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

std::optional<BridgeEvent> BridgeClient::wait_for_event(const std::string& name,
                                                        const std::function<bool(const Json&)>& match,
                                                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<BridgeEvent> found;
  // Kept across wake-ups, so each event is tested once. The match function runs with mu_ held and
  // must not call back into methods that lock it, such as events.
  size_t seen = 0;
  cv_.wait_for(lock, timeout, [&] {
    for (; seen < events_.size(); ++seen) {
      const auto& e = events_[seen];
      if (e.name == name && (!match || match(e.payload))) {
        found = e;
        return true;
      }
    }
    // Checked after the scan, so an event that arrived just before the stream ended is still
    // found.
    return stream_ended_;
  });
  return found;
}

bool BridgeClient::queue_folder_answers(const std::vector<std::optional<std::string>>& answers) {
  Json list = Json::array();
  for (const auto& a : answers) list.push_back(a ? Json(*a) : Json(nullptr));
  return post("/test/folder-picker", json_dump(Json{{"answers", list}}), {}).status == 200;
}

std::vector<std::string> BridgeClient::opened_urls() {
  HttpReply r = get("/test/opened-urls", {});
  std::vector<std::string> out;
  auto v = json_parse_strict(r.body);
  if (v && v->is_object() && (*v)["ok"].is_array()) {
    for (const auto& u : (*v)["ok"]) {
      if (u.is_string()) out.push_back(u.get<std::string>());
    }
  }
  return out;
}

HttpReply BridgeClient::post(const std::string& path, const std::string& body,
                             const std::map<std::string, std::string>& headers, bool with_token) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(600, 0);  // long commands answer when they end
  auto h = headers_of(headers);
  // A token given in headers is sent alone, which lets a test present a wrong one.
  if (with_token && !headers.count("X-Kelvadrome-Token")) h.emplace("X-Kelvadrome-Token", token_);
  auto res = cli.Post(path, h, body, "application/json");
  if (!res) return {};
  return {res->status, res->body,
          std::strtoull(res->get_header_value("X-Kelvadrome-Event-Seq").c_str(), nullptr, 10)};
}

HttpReply BridgeClient::get(const std::string& path, const std::map<std::string, std::string>& headers,
                            bool with_token) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(60, 0);
  auto h = headers_of(headers);
  if (with_token && !headers.count("X-Kelvadrome-Token")) h.emplace("X-Kelvadrome-Token", token_);
  auto res = cli.Get(path, h);
  if (!res) return {};
  // The event number is not read here, so event_seq stays 0.
  return {res->status, res->body};
}

}  // namespace kd::testing
