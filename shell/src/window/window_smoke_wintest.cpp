// The window as the program builds it, under a real display (xvfb-run): the
// page loads from the embedded files, commands and events make the round
// trip through the window's channel, a data: frame cannot call commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "main/app_config.h"
#include "page/page_files.h"
#include "testing/test_support.h"
#include "window/main_window.h"

namespace kd::shell {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until done() holds or the time-out passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Runs an async function body in the page and gives its result as a string
// (nullopt when the call failed or timed out).
std::optional<std::string> run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::optional<std::string> value;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) {
          char* s = jsc_value_to_string(v);
          o->value = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          o->value = std::string("js error: ") + (err ? err->message : "?");
          if (err) g_error_free(err);
        }
        o->done = true;
      },
      &out);
  if (!spin_until([&] { return out.done; })) return std::nullopt;
  return out.value;
}

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    profile_ = new kd::testing::TempDir();
    setenv("XDG_DATA_HOME", (profile_->path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (profile_->path() / "cache").c_str(), 1);
    // Xvfb has no GPU: the web process's GPU painting threads would draw
    // through Mesa's software GL, which once crashed there (a protection
    // fault in swrast_dri.so) and took the page with it.  These tests are
    // about the window's channel and policies, painted on the CPU.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    loop_ = new GtkMainLoop();
    window_ = new MainWindow(*loop_, window_data_dir(), content_security_policy(false));
    std::string why;
    ASSERT_TRUE(window_->build(&why)) << why;
    window_->show();
  }
  static void TearDownTestSuite() {
    delete window_;
    delete loop_;
    delete profile_;
  }
  void SetUp() override {
    ASSERT_TRUE(window_);
    ASSERT_FALSE(page_files().empty()) << "the page was not built into this binary";
    ASSERT_TRUE(spin_until([] { return !webkit_web_view_is_loading(window_->view()); }));
  }
  static kd::testing::TempDir* profile_;
  static GtkMainLoop* loop_;
  static MainWindow* window_;
};
kd::testing::TempDir* Window::profile_ = nullptr;
GtkMainLoop* Window::loop_ = nullptr;
MainWindow* Window::window_ = nullptr;

TEST_F(Window, ShowsThePageAndItsRoundTrips) {
  WebKitWebView* view = window_->view();
  EXPECT_STREQ(webkit_web_view_get_uri(view), "kelvadrome://app/index.html");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window_->window())), "Kelvadrome");
  EXPECT_STREQ(gtk_widget_get_name(window_->window()), "main");
  int w = 0, h = 0;
  gtk_window_get_default_size(GTK_WINDOW(window_->window()), &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 800);

  // A fresh profile starts on the first-run notice; once it is acknowledged the
  // page lists the disks itself, through the window's own channel.
  EXPECT_TRUE(spin_until([&] {
    return run_js(view, "const b = document.querySelector('[data-testid=\"onboarding-ack\"]');"
                        " if (b) b.click(); return !!document.querySelector('[data-testid=\"app-root\"]');") ==
           "true";
  }));
  const char* disks_shown =
      "return document.querySelector('[data-testid=\"disk-card\"], [data-testid=\"no-disks\"]') ? 'yes' : 'no';";
  EXPECT_TRUE(spin_until([&] { return run_js(view, disks_shown) == "yes"; })) << run_js(view, disks_shown).value_or("?");
  EXPECT_EQ(run_js(view, "return document.title;"), "Kelvadrome");

  // The shell's refusal texts reach the page unchanged.
  const char* call = "return await window.__KD_IPC__.invoke(cmd, args).then(v => 'ok:' + v, e => 'err:' + e.message);";
  auto js = [&](const std::string& cmd, const std::string& args) {
    return run_js(view, "const cmd = " + json_dump(Json(cmd)) + "; const args = " + json_dump(Json(args)) + "; " + call);
  };
  EXPECT_EQ(js("nope", "{}"), "err:Command nope not found");
  EXPECT_EQ(js("set_scan_speed_limit", "{}"), "err:command set_scan_speed_limit missing required key mbPerSec");
  EXPECT_EQ(js("set_scan_speed_limit", R"({"mbPerSec":80})"), "ok:null");

  // An event with a payload that is not valid UTF-8 arrives repaired.
  ASSERT_TRUE(run_js(view,
                     "window.__got = null; window.__KD_IPC__.setEventHandler((n, p) => { if (n === 'w-test') "
                     "window.__got = p; }); return 1;"));
  ASSERT_TRUE(window_->app().emit_event("w-test", "\"a\xFF\""));
  EXPECT_TRUE(spin_until([&] { return run_js(view, "return String(window.__got);") == "\"a\xEF\xBF\xBD\""; }));

  // The source list's card has faded in (animations run in the window).
  const char* card_opacity =
      "return getComputedStyle(document.querySelector('[data-testid=\"disk-card\"], "
      "[data-testid=\"no-disks\"]')).opacity;";
  EXPECT_TRUE(spin_until([&] { return run_js(view, card_opacity) == "1"; })) << run_js(view, card_opacity).value_or("?");

  // A screenshot for people to look at.
  struct Snap {
    bool done = false;
  } snap;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (s) {
          cairo_surface_write_to_png(s, KD_BUILD_DIR "/window-smoke.png");
          cairo_surface_destroy(s);
        }
        static_cast<Snap*>(data)->done = true;
      },
      &snap);
  EXPECT_TRUE(spin_until([&] { return snap.done; }));
  EXPECT_TRUE(std::filesystem::exists(KD_BUILD_DIR "/window-smoke.png"));
}

TEST_F(Window, DataFrameCannotCallCommands) {
  WebKitWebView* view = window_->view();
  // The frame tries the message channel with a guessed token, and looks for
  // the page's channel object; it reports back to the page.
  const std::string frame_html =
      "<script>"
      "const say = (m) => parent.postMessage(m, '*');"
      "const ipc = typeof window.__KD_IPC__;"
      "try {"
      "  window.webkit.messageHandlers.kelvadrome.postMessage({token: 'guess', cmd: 'cancel_recovery', args: '{}'})"
      "    .then(() => say(ipc + ':accepted'), (e) => say(ipc + ':refused:' + e.message));"
      "} catch (e) { say(ipc + ':no-channel'); }"
      "</script>";
  auto r = run_js(view,
                  "return await new Promise((resolve) => {"
                  "  window.addEventListener('message', (e) => resolve(String(e.data)), { once: true });"
                  "  const f = document.createElement('iframe');"
                  "  f.src = 'data:text/html,' + encodeURIComponent(" + json_dump(Json(frame_html)) + ");"
                  "  document.body.appendChild(f);"
                  "  setTimeout(() => resolve('timeout'), 3000);"
                  "});");
  ASSERT_TRUE(r);
  // The page's policy keeps scripts out of the frame altogether ("timeout");
  // were one to run, it has no channel object and its call is refused.
  EXPECT_TRUE(*r == "timeout" || r->starts_with("undefined:refused:") || *r == "undefined:no-channel") << *r;
  // A call that lacks the page's token, as any other frame's would, is refused.
  EXPECT_EQ(run_js(view,
                   "return await window.webkit.messageHandlers.kelvadrome.postMessage("
                   "{token: 'guess', cmd: 'cancel_recovery', args: '{}'}).then(() => 'accepted', (e) => e.message);"),
            "call refused: it does not come from the program's page");
  EXPECT_FALSE(window_->app().recovery_cancel()->load());  // the refused call did nothing
}

TEST_F(Window, StaysOnItsOwnOrigin) {
  WebKitWebView* view = window_->view();
  EXPECT_EQ(run_js(view, "return String(window.open('https://example.org/'));"), "null");
  run_js(view, "location.href = 'https://example.org/'; return 1;");
  spin_until([] { return false; }, 500ms);
  EXPECT_STREQ(webkit_web_view_get_uri(view), "kelvadrome://app/index.html");
}

TEST(WindowStartup, NoDisplayExitsWith101) {
  auto r = kd::testing::run_command("env -u DISPLAY -u WAYLAND_DISPLAY " KD_WINDOW_PATH, 60);
  EXPECT_EQ(r.exit_code, 101) << r.output;
  EXPECT_NE(r.output.find("error while running Kelvadrome"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace kd::shell
