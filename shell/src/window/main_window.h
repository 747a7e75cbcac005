// The program's one window: a GTK window with a WebKitGTK web view showing
// the embedded page on the kelvadrome:// scheme.  GTK is used only here.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "main/app.h"
#include "main/main_loop.h"
#include "main/page_calls.h"
#include "main/text_spool.h"

namespace kd::shell {

// The GTK main loop as the shell's main loop: work posted from any thread
// runs on the main thread in the order posted.
class GtkMainLoop final : public MainLoop {
 public:
  // Made on the main thread, which runs GTK.
  GtkMainLoop() : thread_(std::this_thread::get_id()) {}
  void post(std::move_only_function<void()> fn) override;
  bool on_loop_thread() const override { return std::this_thread::get_id() == thread_; }

 private:
  static gboolean drain(gpointer self);
  std::mutex mu_;
  std::deque<std::move_only_function<void()>> queue_;
  bool scheduled_ = false;
  std::thread::id thread_;
};

inline constexpr const char* kScheme = "kelvadrome";
inline constexpr const char* kOrigin = "kelvadrome://app";
inline constexpr const char* kStartPage = "kelvadrome://app/index.html";

class MainWindow final : public PageChannel, public ShellFacilities {
 public:
  // data_dir holds the web view's profile (local storage).
  MainWindow(GtkMainLoop& loop, std::string data_dir, std::string csp);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // False with a reason when the window cannot be built.
  bool build(std::string* why);
  void show();

  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  App& app() { return *app_; }

  // PageChannel
  // The ticket is kept until the page's script has taken the event.
  void deliver_event(const std::string& name, const std::string& payload_json, DeliveryTicket ticket) override;
  // ShellFacilities
  void pick_folder(const Json& options, Responder r) override;
  void pick_file(const Json& options, Responder r) override;
  void open_url(const std::string& url, Responder r) override;
  void open_path(const std::string& path, Responder r) override;

 private:
  void pick(const Json& options, Responder r, GtkFileChooserAction action, const char* default_title);
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  // The page's language, said by the channel script: the window prefers it.
  static gboolean on_language(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* r, gpointer);
  static void on_load_changed(WebKitWebView* v, WebKitLoadEvent e, gpointer self);

  GtkMainLoop& loop_;
  std::string data_dir_;
  std::string csp_;
  std::string token_;
  std::unique_ptr<App> app_;
  std::unique_ptr<PageCalls> calls_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  // The spools of calls whose arguments come in pieces, by part number.
  std::map<uint64_t, TextSpool> pieces_;
};

// The folder for the window's profile: $XDG_DATA_HOME/kelvadrome (created).
std::string window_data_dir();

}  // namespace kd::shell
