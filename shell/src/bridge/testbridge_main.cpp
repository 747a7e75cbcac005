// kelvadrome-testbridge: the program's dispatcher, command bodies and page
// files over HTTP on 127.0.0.1, for tests that drive the page in a browser
// or call commands directly.  Not part of the shipped program.
//
// Protocol:
//   standard output, once:  {"port":N,"token":"..."}
//   POST /invoke   X-Kelvadrome-Token, body {"cmd":"...","args":{...}}
//                  -> {"ok":value} or {"err":"text","code":"name"}
//                  (a large body is kept in a temporary file as it arrives
//                  and checked meanwhile, and its large arrays read from
//                  there as the command goes)
//   GET  /events   X-Kelvadrome-Token -> one JSON line per event
//                  {"event":"...","payload":...} (blank lines keep it alive)
// Events are numbered from 1 in delivery order.  The /events reply's header
// X-Kelvadrome-Event-Seq gives the number of the last event sent before the
// stream opened, and each /invoke reply's the number of the last event sent
// before the answer: a client that has read up to that number on its stream
// has every event that came before the answer.
//   GET  /...      the page's files (the page then uses the HTTP transport;
//                  open it as /#token=... so it can authenticate)
//   POST /test/folder-picker   X-Kelvadrome-Token, {"answers":["/path", null]}
//                  queues the folder picker's next answers (null: cancelled)
//   GET  /test/opened-urls     X-Kelvadrome-Token -> {"ok":["https://..."]}
//   GET  /test/opened-paths    X-Kelvadrome-Token -> {"ok":["/folder/report.html"]}
//                  the paths the opener was asked for, as resolved and checked
//   GET  /test/commands        X-Kelvadrome-Token -> {"ok":["list_disks", ...]}
//                  every name a call may give: the dispatcher's commands, then
//                  the shell's own facilities
// It exits when its standard input closes.
// KD_TESTBRIDGE_CONNECT_ORIGIN=http://127.0.0.1:PORT adds one loopback origin
// to the page's connect-src (a test's own update feed); anything else in it is
// ignored.
#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/event_hub.h"
#include "common/crypto.h"
#include "common/json_read.h"
#include "main/app.h"
#include "main/app_config.h"
#include "main/dispatcher.h"
#include "main/page_calls.h"
#include "main/text_spool.h"
#include "page/page_files.h"

namespace kd::shell {
namespace {

// A recovery of a few million files as the page sends it.  A body of
// kDeferTextBytes or more goes to a spool as it arrives, kSpoolPiece bytes
// at a time: memory holds a piece of it, never the whole.  The walk that
// checks the call follows the spool, so what it has left to read when the
// last byte comes is at most a piece.
constexpr size_t kMaxBody = size_t{1} << 30;
constexpr size_t kSpoolPiece = size_t{256} << 10;
constexpr auto kFlushWait = std::chrono::seconds(5);

class BridgeFacilities final : public ShellFacilities {
 public:
  void pick_folder(const Json&, Responder r) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (answers_.empty()) {
      r.reject("test bridge: no folder-picker answer queued (POST /test/folder-picker)");
      return;
    }
    Json a = std::move(answers_.front());
    answers_.pop_front();
    r.resolve(std::move(a));
  }
  // Files come from the same queue of answers.
  void pick_file(const Json& options, Responder r) override { pick_folder(options, std::move(r)); }
  void open_url(const std::string& url, Responder r) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (opened_.size() < 10'000) opened_.push_back(url);
    }
    r.resolve(nullptr);
  }
  void open_path(const std::string& path, Responder r) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (opened_paths_.size() < 10'000) opened_paths_.push_back(path);
    }
    r.resolve(nullptr);
  }
  void queue_answers(const Json& answers) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Json& a : answers) answers_.push_back(a);
  }
  Json opened() {
    std::lock_guard<std::mutex> lock(mu_);
    return Json(opened_);
  }
  Json opened_paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return Json(opened_paths_);
  }

 private:
  std::mutex mu_;
  std::deque<Json> answers_;
  std::vector<std::string> opened_;
  std::vector<std::string> opened_paths_;
};

// The loopback origin a test asked for, or empty.
std::string extra_connect_origin() {
  const char* v = std::getenv("KD_TESTBRIDGE_CONNECT_ORIGIN");
  if (!v) return {};
  const std::string_view text(v);
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (text.size() <= prefix.size() || text.size() > prefix.size() + 5 || text.substr(0, prefix.size()) != prefix)
    return {};
  for (char c : text.substr(prefix.size())) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(text);
}

std::string json_line(const Json& body) {
  std::string text = json_dump(body);
  text.push_back('\n');
  return text;
}

void send_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  // With its charset the type is not one the server compresses: it would
  // brotli-compress "application/json" at the highest level whenever the
  // browser offers it, and an 11 MB preview answer took half a minute on
  // loopback.
  res.set_content(text, "application/json; charset=utf-8");
}

void send_json(httplib::Response& res, int status, const Json& body) { send_text(res, status, json_line(body)); }

// Milliseconds between two times, for a Server-Timing entry.
std::string ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double, std::milli>(b - a).count());
  return buf;
}

// A refusal by the bridge itself, before any command ran.
void send_err(httplib::Response& res, int status, const std::string& text) {
  send_json(res, status, rejection_json(text, status == 400 ? ErrorCode::InvalidArgument : ErrorCode::Refused));
}

class Bridge {
 public:
  Bridge() : app_(loop_, hub_), calls_(app_, facilities_) {}

  int run() {
    std::array<uint8_t, 32> raw{};
    if (!random_bytes(raw)) {
      std::fprintf(stderr, "testbridge: no random bytes for the token\n");
      return 101;
    }
    token_ = to_hex(raw);
    csp_ = content_security_policy(false);
    if (auto origin = extra_connect_origin(); !origin.empty()) csp_ += " " + origin;

    svr_.set_payload_max_length(kMaxBody);
    svr_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return precheck(req, res);
    });
    svr_.Post("/invoke", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& content) { invoke(req, res, content); });
    svr_.Get("/events", [this](const httplib::Request&, httplib::Response& res) { events(res); });
    svr_.Post("/test/folder-picker", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = json_parse_strict(req.body);
      if (!body || !body->is_object() || !(*body)["answers"].is_array()) {
        return send_err(res, 400, "expected {\"answers\": [path or null, ...]}");
      }
      for (const Json& a : (*body)["answers"]) {
        if (!a.is_null() && !a.is_string()) return send_err(res, 400, "each answer is a path or null");
      }
      facilities_.queue_answers((*body)["answers"]);
      send_json(res, 200, Json{{"ok", nullptr}});
    });
    svr_.Get("/test/opened-urls", [this](const httplib::Request&, httplib::Response& res) {
      send_json(res, 200, Json{{"ok", facilities_.opened()}});
    });
    svr_.Get("/test/opened-paths", [this](const httplib::Request&, httplib::Response& res) {
      send_json(res, 200, Json{{"ok", facilities_.opened_paths()}});
    });
    svr_.Get("/test/commands", [](const httplib::Request&, httplib::Response& res) {
      Json names = Json::array();
      for (std::string_view n : command_names()) names.push_back(std::string(n));
      for (std::string_view n : PageCalls::facility_names()) names.push_back(std::string(n));
      send_json(res, 200, Json{{"ok", names}});
    });
    svr_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { page_file(req, res); });

    port_ = svr_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      std::fprintf(stderr, "testbridge: cannot listen on 127.0.0.1\n");
      return 101;
    }
    std::printf("%s\n", json_dump(Json{{"port", port_}, {"token", token_}}).c_str());
    std::fflush(stdout);

    std::thread([this] {
      char buf[256];
      while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      hub_.close_all();
      svr_.stop();
    }).detach();
    svr_.listen_after_bind();
    app_.attached_images().detach_all();
    return 0;
  }

 private:
  bool token_ok(const httplib::Request& req) const {
    std::string given = req.get_header_value("X-Kelvadrome-Token");
    return given.size() == token_.size() && CRYPTO_memcmp(given.data(), token_.data(), token_.size()) == 0;
  }

  // Host and Origin must name this bridge; the API paths need the token.
  httplib::Server::HandlerResponse precheck(const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const std::string p = std::to_string(port_);
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
      send_err(res, 403, "wrong Host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) {
        send_err(res, 403, "wrong Origin");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    const bool api = req.path == "/invoke" || req.path == "/events" || req.path.rfind("/test/", 0) == 0;
    if (api && !token_ok(req)) {
      send_err(res, 401, "missing or wrong X-Kelvadrome-Token");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // The bytes of a spooled body as they come in, for the walk that checks
  // the call in it meanwhile.
  class BodyArrival final : public JsonArrival {
   public:
    size_t wait_for(size_t pos) const override {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return written_ > pos || ended_; });
      return written_;
    }
    void add(size_t written) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        written_ = written;
      }
      cv_.notify_all();
    }
    void end() {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
      }
      cv_.notify_all();
    }

   private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    size_t written_ = 0;
    bool ended_ = false;
  };

  // The walk over a large body while it arrives (its length announced):
  // when the last byte is in, the call has been checked and read too.
  struct BodyCheck {
    BodyArrival arrival;
    SharedText text;  // the whole body, mapped ahead of its arrival
    std::optional<Expected<CallText, std::string>> call;
    std::thread walk;
    void start() {
      walk = std::thread([this] { call = read_call_text(text, "args", {}, &arrival); });
    }
    ~BodyCheck() { stop(); }
    void stop() {
      arrival.end();
      if (walk.joinable()) walk.join();
    }
  };

  // The request body and, for a large one, its call read as it arrived.
  struct Body {
    SharedText text;
    std::optional<Expected<CallText, std::string>> call;
  };

  // The request body as it arrives: in memory while small, else in a spool
  // (then mapped, and let go of behind the walks over it).
  static Expected<Body, std::string> read_body(const httplib::Request& req, const httplib::ContentReader& content) {
    size_t announced = 0;
    if (const std::string length = req.get_header_value("Content-Length"); !length.empty()) {
      const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
      if (ec != std::errc() || end != length.data() + length.size()) announced = 0;
    }
    std::string held;
    std::optional<TextSpool> spool;
    std::optional<BodyCheck> check;
    std::string failure;
    const auto to_spool = [&]() -> bool {
      if (!spool) {
        auto made = TextSpool::create(kMaxBody);
        if (!made) {
          failure = made.error();
          return false;
        }
        spool.emplace(std::move(*made));
        if (announced >= kDeferTextBytes && announced <= kMaxBody) {
          // Without a mapping the call is walked once the body is in.
          if (auto ahead = spool->map_ahead(announced)) {
            check.emplace();
            check->text = std::move(*ahead);
            check->start();
          }
        }
      }
      auto added = spool->append(held);
      held.clear();
      if (!added) failure = added.error();
      if (check) check->arrival.add(spool->size());
      return static_cast<bool>(added);
    };
    const bool read = content([&](const char* data, size_t n) {
      held.append(data, n);
      if (!spool && held.size() < kDeferTextBytes) return true;
      return held.size() < kSpoolPiece || to_spool();
    });
    if (read && spool && !held.empty()) (void)to_spool();
    if (check) check->stop();
    if (!failure.empty()) return unexpected(std::move(failure));
    if (!read) return unexpected(std::string("the body could not be read"));
    if (!spool) return Body{SharedText::of(std::move(held)), std::nullopt};
    if (check && spool->size() == announced) return Body{std::move(check->text), std::move(check->call)};
    check.reset();
    KD_TRY_ASSIGN(SharedText text, std::move(*spool).finish());
    return Body{std::move(text), std::nullopt};
  }

  // The call in a request body {"cmd": "...", "args": {...}}: a large array
  // among the arguments stays in the body as text for the command to read
  // as it goes.
  static Expected<Invocation, std::string> read_call(Body& body) {
    const std::string_view text = body.text.text;
    Invocation inv;
    if (text.size() < kDeferTextBytes) {
      KD_TRY_ASSIGN(Json whole, json_parse_strict(text));
      if (!whole.is_object()) return unexpected(std::string("expected an object"));
      auto cmd = whole.find("cmd");
      if (cmd == whole.end() || !cmd->is_string()) return unexpected(std::string("`cmd` must be a string"));
      inv.name = cmd->get<std::string>();
      auto args = whole.find("args");
      if (args != whole.end()) inv.args = std::move(*args);
      return inv;
    }
    // One walk over the text checks all of it and reads the arguments (done
    // already when it followed the body's arrival).
    auto call = body.call ? std::move(*body.call) : read_call_text(body.text, "args");
    if (!call) {
      // The parser's own reason for a text that is no JSON object (found
      // without building it: the text may hold a million items).
      KD_TRY(json_check_strict(text));
      return unexpected(std::string("expected an object"));
    }
    bool have_cmd = false;
    for (const auto& [key, span] : call->members) {
      if (key == "cmd") {
        KD_TRY_ASSIGN(Json cmd, json_parse_strict(span.of(text)));
        if (!cmd.is_string()) return unexpected(std::string("`cmd` must be a string"));
        inv.name = cmd.get<std::string>();
        have_cmd = true;
      } else if (key == "args") {
        KD_TRY_ASSIGN(ParsedArguments parsed, std::move(*call->args));
        inv.args = std::move(parsed.args);
        inv.deferred = std::move(parsed.deferred);
      }
    }
    if (!have_cmd) return unexpected(std::string("`cmd` must be a string"));
    return inv;
  }

  void invoke(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
    const auto arrived = std::chrono::steady_clock::now();
    auto body = read_body(req, content);
    const auto received = std::chrono::steady_clock::now();
    // A body over the cap is refused from its announced length, unread.
    if (!body && res.status == 413) return send_err(res, 413, "the request body is too large");
    if (!body) return send_err(res, 400, "invalid request body: " + body.error());
    auto call = read_call(*body);
    body = Body();  // the call's arguments hold what they read from
    if (!call) return send_err(res, 400, "invalid request body: " + call.error());
    const auto read = std::chrono::steady_clock::now();

    std::promise<std::pair<Answer, uint64_t>> done;
    auto fut = done.get_future();
    Invocation inv = std::move(*call);
    inv.app = &app_;
    inv.responder = Responder(loop_, inv.name, [this, d = std::make_shared<decltype(done)>(std::move(done))](Answer a) {
      d->set_value({std::move(a), hub_.current_seq()});
    });
    const auto posted = std::chrono::steady_clock::now();
    loop_.post([this, inv = std::move(inv)]() mutable { calls_.handle(std::move(inv)); });

    auto [answer, seq] = fut.get();
    const auto answered = std::chrono::steady_clock::now();
    hub_.wait_flushed(seq, kFlushWait);
    const auto flushed = std::chrono::steady_clock::now();
    const std::string text =
        json_line(answer.ok ? Json{{"ok", std::move(answer.value)}} : rejection_json(std::move(answer.error), answer.code));
    // Where the call's time went, for benchmarks (the page ignores it): the
    // body's arrival (from the end of its headers), the check and reading
    // of the call in it, the command from its hand-over to the main loop to
    // its answer there, the wait for the events sent before it, and the
    // answer's JSON text.
    res.set_header("Server-Timing", "body;dur=" + ms_between(arrived, received) + ", call;dur=" +
                                        ms_between(received, read) + ", command;dur=" +
                                        ms_between(posted, answered) + ", events;dur=" +
                                        ms_between(answered, flushed) +
                                        ", json;dur=" + ms_between(flushed, std::chrono::steady_clock::now()));
    res.set_header("X-Kelvadrome-Event-Seq", std::to_string(seq));
    send_text(res, 200, text);
  }

  void events(httplib::Response& res) {
    auto sub = hub_.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Kelvadrome-Event-Seq", std::to_string(sub->base_seq()));
    res.set_chunked_content_provider(
        "application/x-ndjson",
        [sub](size_t, httplib::DataSink& sink) {
          auto item = sub->next(std::chrono::milliseconds(1000));
          if (!item) {
            if (sub->closed()) {
              sink.done();
              return true;
            }
            return sink.write("\n", 1);  // keeps the stream alive and finds a gone client
          }
          if (!sink.write(item->text->data(), item->text->size())) return false;
          sub->written(item->seq);
          return true;  // the line's ticket goes with it once every stream has written it
        },
        [this, sub](bool) { hub_.unsubscribe(sub); });
  }

  void page_file(const httplib::Request& req, httplib::Response& res) const {
    // The server would compress a script or style sheet with brotli at its top
    // level on every load (1.5 s for the page's script on a busy machine);
    // over loopback that buys nothing. The request object is the server's own
    // and not const: dropping the header leaves the answer uncompressed.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    const PageFile* f = find_page_file(req.path);
    if (!f) {
      res.status = 404;
      res.set_content(page_files().empty() ? "the page was not built\n" : "not found\n", "text/plain");
      return;
    }
    res.set_header("Content-Security-Policy", csp_);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(reinterpret_cast<const char*>(f->bytes.data()), f->bytes.size(), std::string(f->content_type));
  }

  ThreadMainLoop loop_;
  EventHub hub_;
  BridgeFacilities facilities_;
  App app_;
  PageCalls calls_;  // used on the main loop only
  httplib::Server svr_;
  std::string token_;
  std::string csp_;
  int port_ = 0;
};

}  // namespace
}  // namespace kd::shell

int main() {
  signal(SIGPIPE, SIG_IGN);
  auto* bridge = new kd::shell::Bridge();  // never destroyed: running jobs are abandoned at exit
  int code = bridge->run();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
