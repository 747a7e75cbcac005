/*
 * Tests dispatch, the page's built-in calls, event delivery and the task run time while the test's
 * own thread plays the main thread. Other threads only post to the loop; items run when the test
 * pumps it with run_until, so the log is filled on one thread and needs no lock. The fixture joins
 * loop, log, App and PageCalls, and call() sends one command through PageCalls and returns its
 * answer. Tests of the dispatcher proper skip PageCalls and use dispatch_command directly.
 */
#include "main/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/commands.h"
#include "device/device_reader.h"
#include "main/app.h"
#include "main/page_calls.h"
#include "testing/test_support.h"

namespace kd::shell {
namespace {

using namespace std::chrono_literals;

// A main loop run by the test's own thread, which plays the main thread.
// It notes which thread posted each item.
class TestLoop final : public MainLoop {
 public:
  void post(std::move_only_function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The sender's id is stored with the item because the item runs later, on the test's thread,
    // where the origin could no longer be told.
    queue_.push_back({std::this_thread::get_id(), std::move(fn)});
    cv_.notify_all();
  }
  // Runs posted items until done() holds (or the time-out); false on time-out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    // Fixed once for the whole call rather than for each wait. It ends the loop only when the
    // queue is empty, so items already queued still run after it has passed.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Checked before each item, so the loop stops right after the item that fulfils the
      // condition and leaves later ones queued for the next call.
      if (done()) return true;
      std::unique_lock<std::mutex> lock(mu_);
      // On a time-out the condition gets one last look, since another thread may have fulfilled it
      // without posting anything.
      if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return done();
      auto item = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked before the item runs: an item may post to this same loop, and locking the mutex
      // again on one thread would be an error.
      lock.unlock();
      // Set before the call, because the log reads it while the item is running.
      last_poster = item.first;
      item.second();
    }
  }
  std::thread::id last_poster;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::thread::id, std::move_only_function<void()>>> queue_;
};

// Keeps everything delivered on the loop, events and answers, in one log.
struct Log final : PageChannel {
  struct Item {
    std::string kind;  // "event" or "answer"
    std::string name;
    std::string text;  // payload, or the answer's value or error
    bool ok = true;
    std::thread::id poster;
    ErrorCode code = ErrorCode::Failed;  // a refusal's
  };
  TestLoop* loop = nullptr;
  std::vector<Item> items;
  // The unnamed ticket is destroyed with the call, so an event's share goes back to the gate as
  // soon as it is logged. Senders are thus held up only by events the loop has not run yet.
  void deliver_event(const std::string& name, const std::string& payload, DeliveryTicket) override {
    items.push_back({"event", name, payload, true, loop->last_poster});
  }
  size_t count(const std::string& kind) const {
    size_t n = 0;
    for (const auto& i : items) n += i.kind == kind;
    return n;
  }
};

struct Fixture : ::testing::Test {
  struct Facilities final : ShellFacilities {
    std::vector<std::string> opened;
    // Echoes the title as the answer, which lets a test see that the options arrived.
    void pick_folder(const Json& options, Responder r) override { r.resolve(options.value("title", "")); }
    void open_url(const std::string& url, Responder r) override {
      opened.push_back(url);
      r.resolve(nullptr);
    }
    void open_path(const std::string& path, Responder r) override {
      opened.push_back("path:" + path);
      r.resolve(nullptr);
    }
  };
  TestLoop loop;
  Log log;
  Facilities facilities;
  std::unique_ptr<App> app;
  std::unique_ptr<PageCalls> calls;
  Fixture() {
    // The log needs the loop before the first event is delivered, as it asks it for the poster.
    log.loop = &loop;
    app = std::make_unique<App>(loop, log, 2);
    calls = std::make_unique<PageCalls>(*app, facilities);
  }
  // Torn down in reverse order of construction, as PageCalls was built on App. The loop and the
  // log are members declared earlier, so they are still there for anything posted during the
  // shutdown.
  ~Fixture() override {
    calls.reset();
    app.reset();  // waits for tasks; their answers stay queued unread
  }
  Invocation make(const std::string& name, Json args = Json::object()) {
    Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    inv.app = app.get();
    // The log keeps a success as JSON text and a refusal as plain text: a null result reads as
    // null without quotes, while a string result T keeps its quotes.
    inv.responder = Responder(loop, name, [this, name](Answer a) {
      log.items.push_back({"answer", name, a.ok ? json_dump(a.value) : a.error, a.ok, loop.last_poster, a.code});
    });
    return inv;
  }
  // Calls a command as the page would and waits for its one answer.
  Log::Item call(const std::string& name, Json args = Json::object()) {
    size_t before = log.count("answer");
    calls->handle(make(name, std::move(args)));
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
    // time-out the code below yields an older answer, or an empty item if there is none.
    EXPECT_TRUE(loop.run_until([&] { return log.count("answer") > before; })) << name;
    // Searched from the end because events share the log with answers.
    for (auto it = log.items.rbegin(); it != log.items.rend(); ++it) {
      if (it->kind == "answer") return *it;
    }
    return {};
  }
};

TEST_F(Fixture, EveryCommandRunsWhereItsKindSays) {
  using K = CommandKind;
  const std::map<std::string, K> table = {
      {"list_disks", K::MainThread},         {"disk_details", K::MainThread},
      {"is_same_volume", K::MainThread},     {"set_scan_speed_limit", K::MainThread},
      {"cancel_recovery", K::MainThread},    {"llm_settings_get", K::MainThread},
      {"llm_settings_save", K::MainThread},  {"llm_record_consent", K::MainThread},
      {"llm_key_clear", K::MainThread},      {"requires_elevation", K::Body},
      {"cancel_scan", K::Body},              {"get_file_type_icon", K::Body},
      {"llm_key_save", K::Body},             {"list_partitions", K::Task},
      {"find_lost_volumes", K::Task},        {"scan_disk", K::Task},
      {"scan_lost_volume", K::Task},         {"recover_files", K::Task},
      {"list_streams", K::Task},             {"recover_alternate_stream", K::Task},
      {"get_file_preview", K::Task},         {"forensic_acquire", K::Task},
      {"forensic_verify_log", K::Task},      {"forensic_report", K::Task},
      {"cancel_acquisition", K::MainThread}, {"forensic_rehash_image", K::Task},
      {"llm_analyze", K::Task},              {"llm_test_connection", K::Task},
      {"attach_disk_image", K::Task},        {"detach_disk_image", K::Task},
      {"list_attached_images", K::MainThread},
  };
  // Together with the next line and the lookups in the loop below, this ties the two tables to
  // each other in both directions: a command added on one side only makes the test fail.
  ASSERT_EQ(table.size(), 31u);
  for (std::string_view name : command_names()) EXPECT_TRUE(table.contains(std::string(name))) << name;
  // The bad arguments also go to set_scan_speed_limit, so the limit is compared at the end to show
  // that a refused call changes nothing.
  const uint64_t limit_before = scan_speed_limit();
  for (const auto& [name, kind] : table) {
    SCOPED_TRACE(name);
    EXPECT_EQ(command_kind(name), kind);
    // Bad arguments on purpose: every command still answers exactly once, and
    // from the thread its kind says (main-thread work answers before
    // dispatch_command returns; a task answers later from a worker).
    Invocation inv = make(name, Json::array());
    // Answers pile up in the log over the whole loop, so each round counts from where it began.
    size_t before = log.count("answer");
    ASSERT_TRUE(dispatch_command(inv));
    ASSERT_TRUE(loop.run_until([&] { return log.count("answer") == before + 1; }));
    const auto& answer = log.items.back();
    if (kind == K::Task) {
      EXPECT_NE(answer.poster, std::this_thread::get_id());
    } else {
      EXPECT_EQ(answer.poster, std::this_thread::get_id());
    }
    // Here the time-out is the passing result: 20 ms of pumping must bring no second answer.
    EXPECT_FALSE(loop.run_until([&] { return log.count("answer") > before + 1; }, 20ms));
  }
  EXPECT_EQ(scan_speed_limit(), limit_before);
}

// A refusal reaches the page as {"err": text, "code": name}: every code's
// name reads back as that code, the text as it was given, and real refusals
// carry the code the page decides on.
TEST_F(Fixture, RefusalsCarryTheirCodeOnTheWire) {
  for (ErrorCode code : all_error_codes()) {
    const std::string name(error_code_name(code));
    SCOPED_TRACE(name);
    std::optional<Answer> got;
    // A responder on its own, without App or a command, so that each code can be sent whether or
    // not a command produces it.
    Responder r(loop, "x", [&](Answer a) { got = std::move(a); });
    r.reject({"rifiutato: " + name, code});
    ASSERT_TRUE(loop.run_until([&] { return got.has_value(); }));
    // Dumped and strictly parsed again, so the comparison covers the text the page would receive
    // and not just the object in memory.
    const Json wire = json_parse_strict(json_dump(rejection_json(got->error, got->code))).value();
    EXPECT_EQ(wire, (Json{{"err", "rifiutato: " + name}, {"code", name}}));
    EXPECT_EQ(error_code_from_name(wire["code"].get<std::string>()), code);
  }
  const std::filesystem::path dest = std::filesystem::temp_directory_path();
  const Json good_case = {{"caseNumber", "C-1"}, {"examiner", "E"}, {"legalAuthority", "W"}, {"notes", ""}};
  auto acquire = [&](Json c) {
    return Json{{"request", {{"volumePath", "/dev/kd-no-such"}, {"lostVolume", nullptr}, {"destDir", dest.string()},
                             {"case", std::move(c)}}}};
  };
  Json no_examiner = good_case;
  // Two blanks must count as no examiner at all.
  no_examiner["examiner"] = "  ";
  // The first two acquire rows name the same absent device and differ only in the examiner. The
  // blank one is refused as examiner_required, which shows that the case details are checked
  // before the source is measured.
  const struct {
    std::string cmd;
    Json args;
    std::string text;
    ErrorCode code;
  } rows[] = {
      {"nope", Json::object(), "Command nope not found", ErrorCode::NotFound},
      {"forensic_acquire", acquire(no_examiner), "examiner_required", ErrorCode::ExaminerRequired},
      {"forensic_acquire", acquire(good_case), "source_length_unknown", ErrorCode::SourceLengthUnknown},
      // An argument the call lacks or cannot use.
      {"set_scan_speed_limit", Json::object(), "command set_scan_speed_limit missing required key mbPerSec",
       ErrorCode::InvalidArgument},
      {"forensic_acquire", Json{{"request", 5}},
       "invalid args `request` for command `forensic_acquire`: invalid type: integer `5`, expected struct AcquireRequest",
       ErrorCode::InvalidArgument},
      {"plugin:opener|open_url", {{"url", "http://example.com"}}, "only https addresses can be opened",
       ErrorCode::InvalidArgument},
      {"plugin:opener|open_path", {{"path", "report.html"}, {"with", nullptr}}, "only an absolute path can be opened",
       ErrorCode::InvalidArgument},
      {"plugin:opener|open_path", {{"path", "/dev/null"}, {"with", nullptr}},
       "/dev/null: only a folder or a regular file can be opened", ErrorCode::Refused},
      {"plugin:opener|open_path", {{"path", "/kd-no-such-file"}, {"with", nullptr}},
       "/kd-no-such-file: No such file or directory (os error 2)", ErrorCode::NotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cmd);
    // Goes through PageCalls and not straight to the dispatcher, since the plugin rows and the
    // unknown name are answered there.
    const Log::Item a = call(row.cmd, row.args);
    ASSERT_FALSE(a.ok) << a.text;
    EXPECT_EQ(a.text, row.text);
    EXPECT_EQ(a.code, row.code) << a.text << " " << error_code_name(a.code);
  }
}

// Every name in the dispatcher's table is found, whatever its length.
TEST(Dispatcher, EveryRegisteredNameIsFound) {
  std::set<std::string_view> seen;
  for (std::string_view name : command_names()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(command_kind(name));
    // The insertion reports false for a name already in the set, which a plain lookup would not
    // reveal, as it stops at the first match.
    EXPECT_TRUE(seen.insert(name).second) << "listed twice";
  }
  EXPECT_EQ(seen.size(), 31u);
}

TEST_F(Fixture, NamesMatchExactly) {
  // Near misses: wrong case, a trailing blank or newline, one character too few or too many, and
  // the empty name. The last one is built with an explicit length of 9, because a plain C string
  // would end at the embedded zero and test just "scan".
  for (std::string name : std::vector<std::string>{"nope", "Scan_disk", "scan_disk ", "scan_disks", "list_disks\n", "", "llm_settings_get_",
                           "recover_alternate_strea", "recover_alternate_streamx", "recover_files_now_please",
                           std::string("scan\0disk", 9)}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(command_kind(name));
    Invocation inv = make(name);
    // The same invocation is used again below, which works because a failed dispatch does not move
    // from it.
    EXPECT_FALSE(dispatch_command(inv));
    EXPECT_FALSE(inv.responder.answered());  // left to the caller, which refuses it
    size_t before = log.count("answer");
    calls->handle(std::move(inv));
    ASSERT_TRUE(loop.run_until([&] { return log.count("answer") == before + 1; }));
    EXPECT_FALSE(log.items.back().ok);
    // The name comes back unaltered in the text, including the newline and the embedded zero.
    EXPECT_EQ(log.items.back().text, "Command " + name + " not found");
  }
}

TEST_F(Fixture, SetScanSpeedLimit) {
  const uint64_t before = scan_speed_limit();
  struct Case {
    const char* args;
    uint64_t limit;  // 0: refused, the limit unchanged
    const char* error;
  };
  // One unit is 1,048,576 bytes, so 80 gives 83,886,080 and 2047 gives 2,146,435,072. Zero is
  // raised to one unit instead of stopping the scan, and the largest 64-bit value must give no
  // limit rather than overflow in the multiplication.
  const Case cases[] = {
      {R"({"mbPerSec":0})", 1'048'576, nullptr},
      {R"({"mbPerSec":1})", 1'048'576, nullptr},
      {R"({"mbPerSec":80})", 83'886'080, nullptr},
      {R"({"mbPerSec":2047})", 2'146'435'072, nullptr},
      // The top preset and anything above it: no limit at all.
      {R"({"mbPerSec":2048})", kNoScanSpeedLimit, nullptr},
      {R"({"mbPerSec":5000})", kNoScanSpeedLimit, nullptr},
      {R"({"mbPerSec":18446744073709551615})", kNoScanSpeedLimit, nullptr},
      {R"({"mbPerSec":-1})", 0,
       "invalid args `mbPerSec` for command `set_scan_speed_limit`: invalid value: integer `-1`, expected u64"},
      {R"({"mbPerSec":1.5})", 0,
       "invalid args `mbPerSec` for command `set_scan_speed_limit`: invalid type: floating point `1.5`, expected u64"},
      {R"({})", 0, "command set_scan_speed_limit missing required key mbPerSec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // A starting value that none of the cases produces, so both a refusal that changes the limit
    // and an accepted call that fails to set it are noticed.
    set_scan_speed_limit(12'345);
    auto a = call("set_scan_speed_limit", Json::parse(c.args));
    if (c.error) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, c.error);
      EXPECT_EQ(scan_speed_limit(), 12'345u);
    } else {
      EXPECT_TRUE(a.ok) << a.text;
      EXPECT_EQ(a.text, "null");
      EXPECT_EQ(scan_speed_limit(), c.limit);
    }
  }
  // The limit is reached through free functions and not through App, so it would otherwise carry
  // over into the tests that follow.
  set_scan_speed_limit(before);
}

TEST_F(Fixture, CancelFlagsAreSeparate) {
  const CancelFlag& scan = app->scan_cancel();
  const CancelFlag& recovery = app->recovery_cancel();
  ASSERT_TRUE(scan && recovery);
  // The handles must point to different flags; with a shared one, cancelling a scan would also
  // stop a recovery.
  EXPECT_NE(scan.get(), recovery.get());
  EXPECT_FALSE(scan->load());
  EXPECT_FALSE(recovery->load());

  EXPECT_EQ(call("cancel_recovery").text, "null");
  EXPECT_TRUE(recovery->load());
  // Checked between the two cancels, as afterwards both flags are set and a mix-up would no longer
  // show.
  EXPECT_FALSE(scan->load());
  EXPECT_EQ(call("cancel_scan").text, "null");
  EXPECT_TRUE(scan->load());
}

TEST_F(Fixture, EventsKeepEachThreadsOrderAndPrecedeTheAnswer) {
  // Two senders make 6000 events, more than the default bound of 4096, so they may have to wait at
  // the gate while the loop catches up.
  constexpr int kPerThread = 3000;
  // Holds both senders until the other is ready, which makes their events likely to interleave.
  std::latch start(2);
  auto sender = [&](std::string name) {
    start.arrive_and_wait();
    for (int i = 0; i < kPerThread; ++i) app->events().emit(name, "{\"i\":" + std::to_string(i) + "}");
  };
  std::thread a(sender, "thread-a"), b(sender, "thread-b");
  // The page takes the events as they come (senders wait while it has too
  // many to take).
  ASSERT_TRUE(loop.run_until([&] { return log.count("event") == 2 * kPerThread; }));
  // Joined only after the loop has delivered everything. Joining first could hang, with the
  // senders waiting for shares that only this thread's pumping gives back.
  a.join();
  b.join();
  // One counter per thread name, starting at zero. The events of the two threads may mix freely,
  // but within one name the numbers must run without a gap or a repeat.
  std::map<std::string, int> next;
  for (const auto& e : log.items) {
    EXPECT_EQ(e.text, "{\"i\":" + std::to_string(next[e.name]) + "}") << e.name;
    ++next[e.name];
  }
  EXPECT_EQ(next["thread-a"], kPerThread);
  EXPECT_EQ(next["thread-b"], kPerThread);

  // A blocking job's events all arrive before its command's answer.
  log.items.clear();
  Invocation inv = make("job");
  EventSink& sink = app->events();
  app->runtime().spawn([inv = std::move(inv), &sink]() mutable {
    run_blocking(std::move(inv), [&sink]() -> CommandResult {
      for (int i = 0; i < 500; ++i) sink.emit("job-event", std::to_string(i));
      return 7;
    });
  });
  ASSERT_TRUE(loop.run_until([&] { return log.count("answer") == 1; }));
  // 500 events and one answer. The loop stops as soon as the answer is logged, so an event
  // arriving after it would leave the log short here.
  ASSERT_EQ(log.items.size(), 501u);
  EXPECT_EQ(log.items.back().kind, "answer");
  EXPECT_EQ(log.items.back().text, "7");
  EXPECT_EQ(log.items[499].text, "499");
}

TEST_F(Fixture, RefusedEventsAndPayloadRepair) {
  auto bad = app->emit_event("scan event", "null");
  // ASSERT, because the next line reads the error, which exists only in a refusal.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid event name"), std::string::npos);
  // The name uses each of the four permitted marks. In the payload C3 A9 is a valid two-byte
  // character and must survive, while the lone FF can never occur in UTF-8 and becomes EF BF BD,
  // the replacement character.
  ASSERT_TRUE(app->emit_event("a-b/c:d_1", "\"caf\xC3\xA9 \xFF\""));
  ASSERT_TRUE(loop.run_until([&] { return log.count("event") == 1; }));
  EXPECT_EQ(log.items[0].name, "a-b/c:d_1");
  EXPECT_EQ(log.items[0].text, "\"caf\xC3\xA9 \xEF\xBF\xBD\"");  // invalid byte replaced
}

TEST_F(Fixture, AbnormalEndsStillAnswerOnce) {
  Invocation thrower = make("throws");
  // The exception must not leave run_blocking or lose the answer; it is turned into a refusal that
  // carries its message.
  run_blocking(std::move(thrower), []() -> CommandResult { throw std::runtime_error("boom"); });
  ASSERT_TRUE(loop.run_until([&] { return log.count("answer") == 1; }));
  EXPECT_FALSE(log.items.back().ok);
  EXPECT_TRUE(log.items.back().text.starts_with("task ")) << log.items.back().text;
  EXPECT_TRUE(log.items.back().text.ends_with(" panicked with message \"boom\"")) << log.items.back().text;

  { Invocation dropped = make("dropped"); }
  ASSERT_TRUE(loop.run_until([&] { return log.count("answer") == 2; }));
  // Destroying an unanswered invocation sends this refusal, so the page is not left waiting for a
  // call that was dropped.
  EXPECT_EQ(log.items.back().text, "dropped ended without an answer");

  Invocation twice = make("twice");
  // The first answer wins, and the later value and the late refusal are both ignored without an
  // error.
  twice.responder.resolve(1);
  twice.responder.resolve(2);
  twice.responder.reject("late");
  ASSERT_TRUE(loop.run_until([&] { return log.count("answer") == 3; }));
  EXPECT_FALSE(loop.run_until([&] { return log.count("answer") > 3; }, 50ms));
  EXPECT_EQ(log.items.back().text, "1");
}

TEST_F(Fixture, PageFacilities) {
  auto id1 = call("plugin:event|listen", {{"event", "scan-event"}, {"target", {{"kind", "Any"}}}, {"handler", 3}});
  auto id2 = call("plugin:event|listen", {{"event", "scan-event"}, {"handler", 4}});
  ASSERT_TRUE(id1.ok && id2.ok);
  EXPECT_NE(id1.text, id2.text);
  // The log holds the listener's id as JSON text, so it is turned back into a number before it is
  // sent.
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "scan-event"}, {"eventId", std::stoull(id1.text)}}).text, "null");
  EXPECT_EQ(call("plugin:event|listen", {{"event", "bad name"}}).text,
            "invalid args `event` for command `plugin:event|listen`: invalid event name: use ASCII letters, digits and - / : _");
  EXPECT_EQ(call("plugin:event|listen", {}).text, "command plugin:event|listen missing required key event");

  // The page's own event comes back through the event channel.
  EXPECT_EQ(call("plugin:event|emit", {{"event", "frame-ping"}, {"payload", {{"n", 1}}}}).text, "null");
  // Returns at once if the event was delivered before the answer, which the next check then
  // confirms from the order of the log.
  ASSERT_TRUE(loop.run_until([&] { return log.count("event") == 1; }));
  EXPECT_EQ(log.items.back().kind, "answer");  // answered after the event was handed over
  for (const auto& i : log.items) {
    if (i.kind == "event") {
      EXPECT_EQ(i.name, "frame-ping");
      EXPECT_EQ(i.text, R"({"n":1})");
    }
  }

  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", false}, {"title", "T"}}}}).text,
            "\"T\"");
  // A file (directory false) goes to the file picker; this shell has none.
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", false}}}}).text, "file selection is not available");
  // The text "yes" is refused rather than taken as true.
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", "yes"}}}}).text, "directory must be true or false");
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", true}}}}).text,
            "only one folder or file can be selected");

  struct UrlCase {
    const char* url;
    bool opens;
  };
  const UrlCase urls[] = {
      {"https://example.org/release", true}, {"HTTPS://example.org", true},  {"http://example.org", false},
      {"file:///etc/passwd", false},         {"javascript:alert(1)", false}, {"https://", false},
      {"https:///path", false},              {"https://a b", false},         {"https://x\n", false},
      {"mailto:a@b.c", false},
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(u.url);
    // Emptied for each address, so the count below belongs to this case alone.
    facilities.opened.clear();
    auto a = call("plugin:opener|open_url", {{"url", u.url}, {"with", nullptr}});
    EXPECT_EQ(a.ok, u.opens) << a.text;
    // A refusal has to come before the desktop is asked, so a refused address must leave no trace
    // here.
    EXPECT_EQ(facilities.opened.size(), u.opens ? 1u : 0u);
    if (!u.opens) {
      EXPECT_EQ(a.text, "only https addresses can be opened");
    }
  }
  EXPECT_EQ(call("plugin:nope|x").text, "Command plugin:nope|x not found");
}

// Opening a file or folder outside the program: only a folder, or a file
// that cannot run as a program, by its absolute path with links resolved.
TEST_F(Fixture, PathOpenerOpensFoldersAndInertFilesOnly) {
  kd::testing::TempDir dir;
  const std::filesystem::path report = dir / "report.html", tool = dir / "tool.sh";
  kd::testing::write_file(report, "<html></html>");
  kd::testing::write_file(tool, "#!/bin/sh\n");
  ::chmod(report.c_str(), 0644);
  ::chmod(tool.c_str(), 0744);
  // One link leads to a harmless file and one to a script its owner may run, so the verdict has to
  // depend on the target and not on the link.
  std::filesystem::create_symlink(report, dir / "link.html");
  std::filesystem::create_symlink(tool, dir / "link-to-tool");
  std::filesystem::create_directory(dir / "Case 1");
  const std::string d = dir.path().string();

  struct Case {
    std::string path;
    std::string opened;  // the path handed on, or empty when refused
    std::string refusal;
  };
  // Where a path is accepted, the resolved one is handed on: "Case 1/../link.html" arrives as the
  // report itself. Where it is refused, the text names the path as it was asked for, so the link
  // to the tool is reported under its own name.
  const Case cases[] = {
      {report.string(), report.string(), ""},
      {d + "/Case 1", d + "/Case 1", ""},
      {d + "/Case 1/../link.html", report.string(), ""},
      {tool.string(), "", tool.string() + ": a file that can be run as a program is not opened"},
      {d + "/link-to-tool", "", d + "/link-to-tool: a file that can be run as a program is not opened"},
      {"/dev/null", "", "/dev/null: only a folder or a regular file can be opened"},
      {d + "/gone.html", "", d + "/gone.html: No such file or directory (os error 2)"},
      {"report.html", "", "only an absolute path can be opened"},
      {"", "", "only an absolute path can be opened"},
      {d + "/a\nb", "", "the path holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    facilities.opened.clear();
    auto a = call("plugin:opener|open_path", {{"path", c.path}, {"with", nullptr}});
    EXPECT_EQ(a.ok, !c.opened.empty()) << a.text;
    if (c.opened.empty()) {
      EXPECT_EQ(a.text, c.refusal);
      EXPECT_TRUE(facilities.opened.empty());
    } else {
      // The prefix is added by the fixture's open_path, which tells these entries apart from
      // opened addresses.
      EXPECT_EQ(facilities.opened, std::vector<std::string>{"path:" + c.opened});
    }
  }
  EXPECT_EQ(call("plugin:opener|open_path", {}).text, "command plugin:opener|open_path missing required key path");
}

TEST(TaskRuntime, BlockingPoolIsBounded) {
  // Two task workers and at most three threads for blocking jobs.
  TaskRuntime rt(2, 3);
  EXPECT_EQ(rt.worker_count(), 2u);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, finished = 0;
  bool release = false;
  for (int i = 0; i < 9; ++i) {
    rt.spawn_blocking(
        [&] {
          std::unique_lock<std::mutex> lock(mu);
          peak = std::max(peak, ++running);
          cv.notify_all();
          // Jobs stay here holding their threads, so with nine jobs queued the pool is pushed to
          // its limit before any can finish.
          cv.wait(lock, [&] { return release; });
          --running;
          ++finished;
          cv.notify_all();
        },
        nullptr);
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Three running at once shows that the pool really grows to its bound; the peak checked at the
    // end shows that it never went past it, even while the remaining six were worked off.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return running == 3; }));
    EXPECT_LE(rt.blocking_thread_count(), 3u);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return finished == 9; }));
  }
  EXPECT_EQ(peak, 3);
  // By default there is one worker per logical processor. The standard lets hardware_concurrency
  // return 0 when the number is unknown, hence the floor of one.
  EXPECT_EQ(TaskRuntime().worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(TaskRuntime, BackgroundJobsDoNotLeaveThePoolThreadLowered) {
  TaskRuntime rt(1, 1);  // one blocking thread: the second job reuses it if it stays
  std::promise<int> during, after;
  // On Linux the nice value belongs to the single thread, so asking with the thread id reads the
  // priority of whichever thread runs this.
  auto nice_now = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); };
  const int base = nice_now();
  rt.spawn_blocking([&] { during.set_value(nice_now()); }, nullptr, JobPriority::Background);
  rt.spawn_blocking([&] { after.set_value(nice_now()); }, nullptr, JobPriority::Normal);
  // 19 is the weakest nice value Linux has.
  EXPECT_EQ(during.get_future().get(), 19);
  // The normal job must run at the level measured before either job, even on the thread the
  // background job has just used.
  EXPECT_EQ(after.get_future().get(), base);
}

}  // namespace
}  // namespace kd::shell
