// What the window tests share: running the main loop until something holds,
// running script in the page, reading the page's answers and taking a
// picture of what the window shows.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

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

}  // namespace kd::shell::wintest
