// What the window tests share: a window as the program builds it with a
// profile of its own, running the main loop until something holds, running
// script in the page and taking a picture of what the window shows.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "main/app_config.h"
#include "testing/test_support.h"
#include "window/main_window.h"

namespace kd::shell::wintest {

using namespace std::chrono_literals;

// Runs the main loop until done() holds or the time-out passes.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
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
inline std::optional<std::string> run_js(WebKitWebView* view, const std::string& body) {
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

// Runs the body until it answers "true" (or the time-out passes).
inline bool wait_js(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout = 30s) {
  return spin_until([&] { return run_js(view, body) == "true"; }, timeout);
}

// What the window shows now, as drawn (nullptr when no picture came); the
// caller destroys it.
inline cairo_surface_t* snapshot(WebKitWebView* view) {
  struct Snap {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } snap;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Snap*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        s->done = true;
      },
      &snap);
  spin_until([&] { return snap.done; });
  return snap.surface;
}

// Writes what the window shows now to a PNG file; true when written.
inline bool save_snapshot(WebKitWebView* view, const std::string& png) {
  cairo_surface_t* s = snapshot(view);
  if (!s) return false;
  const bool written = cairo_surface_write_to_png(s, png.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return written;
}

// The program's window, shown, with its web profile (local storage, caches)
// in a temporary folder: the profile's folders are set in this process's
// environment, then `before_build` may set more (it is given the profile's
// path), then the window is built.  error() says why there is none.
class TestWindow {
 public:
  explicit TestWindow(const std::function<void(const std::filesystem::path&)>& before_build = {}) {
    setenv("XDG_DATA_HOME", (profile_.path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (profile_.path() / "cache").c_str(), 1);
    // Xvfb has no GPU: the web process's GPU painting threads would draw
    // through Mesa's software GL, which once crashed there (a protection
    // fault in swrast_dri.so) and took the page with it.  The tests paint
    // on the CPU (KD_WINDOW_GPU leaves WebKit its own choice, for a bench).
    if (!std::getenv("KD_WINDOW_GPU")) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
    // No session bus for any window of the tests: one that GTK starts on its
    // own (its file chooser autolaunches one) is kept by the process, and a
    // later window would meet the desktop keyring behind it, which asks for a
    // password nobody can type there.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (profile_.path() / "no-bus").string()).c_str(), 1);
    if (before_build) before_build(profile_.path());
    if (!gtk_init_check(nullptr, nullptr)) {
      error_ = "no display: run under xvfb-run";
      return;
    }
    loop_ = std::make_unique<GtkMainLoop>();
    window_ = std::make_unique<MainWindow>(*loop_, window_data_dir(), content_security_policy(false));
    if (!window_->build(&error_)) {
      window_.reset();
      if (error_.empty()) error_ = "the window was not built";
      return;
    }
    window_->show();
  }
  MainWindow* window() const { return window_.get(); }
  const std::string& error() const { return error_; }

 private:
  kd::testing::TempDir profile_;
  std::unique_ptr<GtkMainLoop> loop_;  // outlives the window
  std::unique_ptr<MainWindow> window_;
  std::string error_;
};

}  // namespace kd::shell::wintest
