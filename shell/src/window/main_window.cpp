/*
 * Shows the embedded page in a WebKitGTK view and carries calls from the page to the program and
 * events back. build() draws a random token and injects a script that sends it along with the
 * page's messages. on_message() checks origin and token, gathers arguments that come in pieces,
 * and hands an Invocation to PageCalls; its Responder answers the page's promise, possibly after
 * the handler has returned. deliver_event() goes the other way, through the same script object.
 * GtkMainLoop brings work from other threads onto GTK's thread. build() must have succeeded before
 * show() is called.
 */
#include "window/main_window.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "common/crypto.h"
#include "common/json_read.h"
#include "common/utf.h"
#include "main/app_config.h"
#include "page/page_files.h"

namespace kd::shell {

namespace {

// A recovery of a few million files as the page sends it.  Sent in pieces,
// the text is kept in a spool (main/text_spool.h) and its large arrays read
// from there as the command goes; a few calls may be in pieces at once.
constexpr size_t kMaxArgsText = size_t{1} << 30;
// Counts open spools, not messages: with four calls under way a fifth part number is refused,
// while further pieces of the four are still taken.
constexpr size_t kMaxCallsInPieces = 4;

// The top frame of our page gets the channel and the token; nothing else does
// (the user script is limited to the top frame and to our origin).
std::string channel_script(const std::string& token) {
  // The token is pasted in unescaped, which holds because build() passes hex digits. PIECE counts
  // UTF-16 units: a text of 2.5 times PIECE goes as two {token, part, piece} messages and a last
  // {token, cmd, args, part} with the remaining half. When the unit after a cut is a low
  // surrogate, the cut moves back by one so the pair stays whole. Events that come before the page
  // sets its handler wait in early, up to 10000, and are handed over in order.
  return R"JS((() => {
  const token = ")JS" + token + R"JS(";
  const handler = window.webkit.messageHandlers.kelvadrome;
  let deliver = null;
  const early = [];
  // A refusal arrives as {"err": text, "code": name}; the page gets an
  // Error whose message is the text, with the code beside it.
  const refused = (e) => {
    let a = null;
    try { a = JSON.parse(e && e.message); } catch (_) {}
    const err = new Error(a && typeof a.err === "string" ? a.err : String(e && e.message));
    if (a && typeof a.code === "string") err.code = a.code;
    throw err;
  };
  // A large call's arguments go in pieces, each taken by the program before
  // the next is sent: the program keeps them outside its memory and never
  // holds the whole text at once.  A cut never falls inside a character.
  const PIECE = 1 << 20;
  let parts = 0;
  const send = async (cmd, text) => {
    if (text.length <= PIECE) return handler.postMessage({ token, cmd, args: text });
    const part = ++parts;
    for (let at = 0; ; ) {
      let end = Math.min(at + PIECE, text.length);
      if (end < text.length) {
        const c = text.charCodeAt(end);
        if (c >= 0xdc00 && c <= 0xdfff) end -= 1;
      }
      const piece = text.slice(at, end);
      at = end;
      if (at >= text.length) return handler.postMessage({ token, cmd, args: piece, part });
      await handler.postMessage({ token, part, piece });
    }
  };
  const ipc = Object.freeze({
    invoke: (cmd, argsJson) => send(String(cmd), String(argsJson)).catch(refused),
    setEventHandler: (fn) => {
      deliver = fn;
      for (const [n, p] of early.splice(0)) fn(n, p);
    },
    _deliver: (name, payload) => {
      if (deliver) deliver(name, payload);
      else if (early.length < 10000) early.push([name, payload]);
    },
  });
  Object.defineProperty(window, "__KD_IPC__", { value: ipc, writable: false, configurable: false });
  // The page's language (its root's lang) becomes the window's: the web
  // view writes the day, month and year of its own date fields, and the
  // pickers' names, in the languages the window prefers.
  const language = window.webkit.messageHandlers.kelvadromeLanguage;
  let said = "";
  const say = () => {
    const lang = document.documentElement ? document.documentElement.lang : "";
    if (lang && lang !== said) {
      said = lang;
      language.postMessage({ token, lang }).catch(() => undefined);
    }
  };
  document.addEventListener("DOMContentLoaded", () => {
    say();
    new MutationObserver(say).observe(document.documentElement, { attributes: true, attributeFilter: ["lang"] });
  });
})();)JS";
}

// A language tag as a page may give it ("it", "en-US"): letters, then
// up to three parts of letters and digits, each after a hyphen.
bool is_language_tag(std::string_view t) {
  // The longest tag the rules below admit is 3 + 3 * (1 + 8) = 30 characters, so this bound only
  // turns away long texts early.
  if (t.size() < 2 || t.size() > 35) return false;
  size_t part = 0, first = 0;
  // The loop runs one step past the end so that the last part is checked like the others; testing
  // for the end first keeps t[i] within the text.
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '-') {
      const size_t n = i - first;
      // For "en-US" the hyphen at 2 closes a part of 2 letters and the end at 5 closes another of
      // 2, so it passes. "e-US" fails on its one-letter first part, "en-" on its empty last one,
      // and a fifth part makes the count exceed 4.
      if (n == 0 || n > 8 || (part == 0 && (n < 2 || n > 3)) || ++part > 4) return false;
      first = i + 1;
      continue;
    }
    const char c = t[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(part > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Refuses a call with the JSON the channel script's refused() turns into an Error with a code. The
// text is made valid UTF-8 first, since it may quote a path, as open_path's messages do.
void reply_refused(WebKitScriptMessageReply* reply, const std::string& text, ErrorCode code) {
  const std::string body = json_dump(rejection_json(sanitize_utf8(text), code));
  webkit_script_message_reply_return_error_message(reply, body.c_str());
}

bool starts_with_origin(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view o(kOrigin);
  return u.size() > o.size() && u.substr(0, o.size()) == o && u[o.size()] == '/';
}

// A missing property reads as undefined, which is not a string, so it gives the same empty text as
// one of the wrong type.
std::string js_string_prop(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// A string property as a text held in the buffer the script engine made
// for it; empty when the property is not a string.
SharedText js_string_text(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  SharedText out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    if (s) {
      out.text = s;
      // The buffer is freed with g_free when the last copy of owner goes, so whoever keeps the
      // text must keep owner too.
      out.owner = std::shared_ptr<const void>(s, g_free);
    }
  }
  if (v) g_object_unref(v);
  return out;
}

// A whole number property (a call's part number), or nullopt.
std::optional<uint64_t> js_part_prop(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::optional<uint64_t> out;
  if (v && jsc_value_is_number(v)) {
    const double d = jsc_value_to_double(v);
    // 9007199254740991 is 2^53 - 1, up to which a double holds whole numbers exactly. The range is
    // tested before the cast, as casting a negative, huge or NaN double to an integer is
    // undefined. 1.5 casts to 1, differs from it and gives nullopt; so does 0, which the script's
    // count from 1 does not use.
    if (d >= 1 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<uint64_t>(d))) {
      out = static_cast<uint64_t>(d);
    }
  }
  if (v) g_object_unref(v);
  return out;
}

// Answers with null where the page only needs to know that its message was taken; for a piece,
// this is what lets send() go on to the next.
void reply_null(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
}

}  // namespace

// ---- main loop ------------------------------------------------------------------

void GtkMainLoop::post(std::move_only_function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(fn));
  // One idle source serves the whole queue. The flag changes only under mu_, so a post either
  // finds a drain that will still look at the queue or adds a new source; no work is left behind.
  if (!scheduled_) {
    scheduled_ = true;
    // At default priority the work takes its turn with GTK's other events, rather than waiting for
    // the loop to fall idle.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainLoop::drain, this, nullptr);
  }
}

// Runs the queue from the front until it is empty, including work posted meanwhile, then removes
// its own source.
gboolean GtkMainLoop::drain(gpointer self) {
  auto* loop = static_cast<GtkMainLoop*>(self);
  for (;;) {
    std::move_only_function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(loop->mu_);
      if (loop->queue_.empty()) {
        // Cleared under the same lock that saw the queue empty; cleared later, a post in between
        // would trust a source that is about to go.
        loop->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(loop->queue_.front());
      loop->queue_.pop_front();
    }
    // Called with the lock released, because the work may call post() itself and std::mutex cannot
    // be locked twice by one thread.
    fn();
  }
}

// ---- window ---------------------------------------------------------------------

std::string window_data_dir() {
  std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / "kelvadrome";
  // With an error code create_directories does not report failure by throwing; the path is
  // returned either way.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}

// Makes only the program's side; the GTK and WebKit pointers stay null until build(). app_ comes
// first because calls_ refers to it, and calls_, declared later, is destroyed before it.
MainWindow::MainWindow(GtkMainLoop& loop, std::string data_dir, std::string csp)
    : loop_(loop), data_dir_(std::move(data_dir)), csp_(std::move(csp)) {
  app_ = std::make_unique<App>(loop_, *this);
  calls_ = std::make_unique<PageCalls>(*app_, *this);
}

// Destroying the window takes the web view inside it along, so view_ is not released separately.
// The null tests cover a build() that failed early or was not called.
MainWindow::~MainWindow() {
  if (window_) gtk_widget_destroy(window_);
  if (ucm_) g_object_unref(ucm_);
  if (context_) g_object_unref(context_);
}

// Sets up the scheme, the message handlers and the script before making the view, and loads the
// page last, so that its first request and first message find them in place. On failure, what was
// already made stays for the destructor.
bool MainWindow::build(std::string* why) {
  std::array<uint8_t, 32> raw{};
  if (!random_bytes(raw)) {
    *why = "no random bytes for the page's token";
    return false;
  }
  // 32 bytes become 64 hex digits, which can stand in the script's string literal as they are.
  token_ = to_hex(raw);

  std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / "kelvadrome").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir_.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context_, kScheme, &MainWindow::on_scheme_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  ucm_ = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The part after "::" must match the registered name, which is also the name the script looks up
  // in messageHandlers.
  g_signal_connect(ucm_, "script-message-with-reply-received::kelvadrome", G_CALLBACK(&MainWindow::on_message),
                   this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "kelvadrome", nullptr)) {
    *why = "cannot register the page's message channel";
    return false;
  }
  g_signal_connect(ucm_, "script-message-with-reply-received::kelvadromeLanguage", G_CALLBACK(&MainWindow::on_language),
                   this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "kelvadromeLanguage", nullptr)) {
    *why = "cannot register the page's language channel";
    return false;
  }
  const std::string allow = std::string(kOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  // Injected at document start, so window.__KD_IPC__ exists before the page's own scripts run.
  WebKitUserScript* script = webkit_user_script_new(channel_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm_, script);
  webkit_user_script_unref(script);

  // The context and the content manager can be given only at construction. The new view has a
  // floating reference, which the window takes over in gtk_container_add below.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifdef KD_DEV_BUILD
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&MainWindow::on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&MainWindow::on_permission), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&MainWindow::on_load_changed), this);

  const WindowConfig cfg;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, std::string(cfg.label).c_str());
  gtk_window_set_title(GTK_WINDOW(window_), std::string(cfg.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, kStartPage);
  return true;
}

void MainWindow::show() { gtk_widget_show_all(window_); }

// Serves a request from the table of embedded page files; a foreign origin or an unknown path ends
// in a not-found error.
void MainWindow::on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const PageFile* f = starts_with_origin(uri) ? find_page_file(webkit_uri_scheme_request_get_path(req)) : nullptr;
  if (!f) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                      page_files().empty() ? "the page was not built" : "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The stream reads the file's bytes in place, without a copy or a free function, so they must
  // outlive the request.
  GInputStream* stream = g_memory_input_stream_new_from_data(f->bytes.data(), static_cast<gssize>(f->bytes.size()), nullptr);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(f->bytes.size()));
  std::string type(f->content_type);
  webkit_uri_scheme_response_set_content_type(res, type.c_str());
  webkit_uri_scheme_response_set_status(res, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy travels as a header with each file served, and nosniff holds the web view to the
  // type stated here.
  soup_message_headers_append(headers, "Content-Security-Policy", w->csp_.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(res, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
}

// Takes one message from the page: a whole call, a piece of one, or the last piece, which also
// names the command. TRUE tells WebKit the message is dealt with; the reply itself may follow
// later.
gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  const std::string token = jsc_value_is_object(value) ? js_string_prop(value, "token") : std::string();
  const bool from_page = starts_with_origin(webkit_web_view_get_uri(w->view_));
  // The lengths are compared first because CRYPTO_memcmp reads token.size() bytes from both sides.
  // It takes the same time wherever the bytes differ, so timing does not tell how much of a guess
  // was right.
  if (!from_page || token.size() != w->token_.size() ||
      CRYPTO_memcmp(token.data(), w->token_.data(), token.size()) != 0) {
    // Not our page: it gets the bare text (it has no channel object to read a code).
    webkit_script_message_reply_return_error_message(reply, "call refused: it does not come from the program's page");
    return TRUE;
  }
  const std::optional<uint64_t> part = js_part_prop(value, "part");
  // To be called only when part has a value, as it dereferences it. The refusal makes the script's
  // await throw, so send() stops and no further piece of this call follows.
  const auto too_large = [&] {
    w->pieces_.erase(*part);
    reply_refused(reply, "the call's arguments are too large", ErrorCode::InvalidArgument);
    return TRUE;
  };
  // A piece of a large call's arguments: into the call's spool.
  TextSpool* spool = nullptr;
  if (part) {
    auto it = w->pieces_.find(*part);
    if (it == w->pieces_.end()) {
      if (w->pieces_.size() >= kMaxCallsInPieces) {
        reply_refused(reply, "too many calls are being sent at once", ErrorCode::Refused);
        return TRUE;
      }
      auto made = TextSpool::create(kMaxArgsText);
      if (!made) {
        reply_refused(reply, made.error(), ErrorCode::Failed);
        return TRUE;
      }
      it = w->pieces_.emplace(*part, std::move(*made)).first;
    }
    spool = &it->second;
    // The last message has no "piece": its text is in "args", beside "cmd".
    const bool last = !jsc_value_object_has_property(value, "piece");
    const SharedText piece = js_string_text(value, last ? "args" : "piece");
    // Written as a subtraction so that nothing can overflow; the spool stays within the limit
    // because this test precedes each append. With 1073741000 bytes kept of 1073741824, a piece of
    // 824 bytes still fits and one of 825 is refused.
    if (piece.text.size() > kMaxArgsText - spool->size()) return too_large();
    if (auto kept = spool->append(piece.text); !kept) {
      w->pieces_.erase(*part);
      reply_refused(reply, kept.error(), ErrorCode::Failed);
      return TRUE;
    }
    if (!last) {
      reply_null(value, reply);
      return TRUE;
    }
  }
  std::string cmd = js_string_prop(value, "cmd");
  // The arguments' text: kept as the script engine gave it (not copied
  // again), or mapped from the spool its pieces went to; a large array
  // among them is read from it as the command goes.
  SharedText args_text;
  if (spool) {
    // finish() uses up the spool, so its entry is erased whether or not it succeeded, which also
    // frees a place for another call. After the erase the spool pointer must not be used.
    auto mapped = std::move(*spool).finish();
    w->pieces_.erase(*part);
    if (!mapped) {
      reply_refused(reply, mapped.error(), ErrorCode::Failed);
      return TRUE;
    }
    args_text = std::move(*mapped);
  } else {
    args_text = js_string_text(value, "args");
  }
  Invocation inv;
  // Matters for a call sent in one message; text from a spool was already measured piece by piece.
  if (args_text.text.size() > kMaxArgsText) {
    reply_refused(reply, "the call's arguments are too large", ErrorCode::InvalidArgument);
    return TRUE;
  }
  // Empty text, which is also what a missing "args" gives, skips parsing and leaves the
  // invocation's arguments at their defaults.
  if (!args_text.text.empty()) {
    auto parsed = parse_call_arguments(args_text);
    if (!parsed) {
      reply_refused(reply, "invalid arguments: " + parsed.error(), ErrorCode::InvalidArgument);
      return TRUE;
    }
    inv.args = std::move(parsed->args);
    inv.deferred = std::move(parsed->deferred);
  }
  // The context and the reply belong to the caller, but the answer may come after this handler
  // returns. The reference taken on each here is dropped at the end of the responder's function,
  // so that function has to run exactly once.
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  inv.name = cmd;
  inv.app = w->app_.get();
  inv.responder = Responder(w->loop_, cmd, [ctx, reply](Answer a) {
    if (a.ok) {
      // A result goes back as one string of JSON text, not as a script object.
      std::string text = json_dump(a.value);
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      reply_refused(reply, a.error, a.code);
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  });
  w->calls_->handle(std::move(inv));
  return TRUE;
}

// Same origin and token test as on_message(), since this is a separate channel. The tag's form is
// checked too, before the text reaches WebKit.
gboolean MainWindow::on_language(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  const std::string token = jsc_value_is_object(value) ? js_string_prop(value, "token") : std::string();
  const std::string lang = jsc_value_is_object(value) ? js_string_prop(value, "lang") : std::string();
  const bool from_page = starts_with_origin(webkit_web_view_get_uri(w->view_)) && token.size() == w->token_.size() &&
                         CRYPTO_memcmp(token.data(), w->token_.data(), token.size()) == 0;
  if (!from_page || !is_language_tag(lang)) {
    webkit_script_message_reply_return_error_message(reply, "language refused");
    return TRUE;
  }
  // The list replaces the earlier preference, so the page's current language is the only one in
  // it.
  const gchar* langs[] = {lang.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(w->context_, langs);
  reply_null(value, reply);
  return TRUE;
}

// TRUE means the decision was made here; FALSE leaves the remaining kind, responses, to WebKit's
// default.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) {
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    // A missing address becomes an empty text, matches none of the allowed forms and is ignored.
    std::string_view u = uri ? uri : "";
    // Our pages, and the data:/blob: frames of previews; nothing else.
    if (starts_with_origin(uri) || u.starts_with("data:") || u.starts_with("blob:") || u == "about:blank") {
      webkit_policy_decision_use(d);
    } else {
      webkit_policy_decision_ignore(d);
    }
    return TRUE;
  }
  return FALSE;
}

// Returning no view means that a page's request for a new window opens nothing.
GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean MainWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* r, gpointer) {
  webkit_permission_request_deny(r);
  return TRUE;
}

// Clearing the spools also keeps part numbers from clashing: the new page's script counts from 1
// again, and its first piece would otherwise be appended to a leftover spool of the same number.
void MainWindow::on_load_changed(WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
  // A page loaded afresh sends none of the pieces the last one began.
  if (e == WEBKIT_LOAD_COMMITTED) static_cast<MainWindow*>(self)->pieces_.clear();
  // The top frame stays on our origin (a data: or blob: address is allowed
  // for frames inside the page, not for the whole window).
  if (e == WEBKIT_LOAD_COMMITTED && !starts_with_origin(webkit_web_view_get_uri(v))) {
    // on_decide_policy() lets data: and blob: through without asking which frame they are for, so
    // the top frame is checked here, once its address is known. The start page is on our origin,
    // so loading it does not lead back here.
    webkit_web_view_stop_loading(v);
    webkit_web_view_load_uri(v, kStartPage);
  }
}

void MainWindow::deliver_event(const std::string& name, const std::string& payload_json, DeliveryTicket ticket) {
  // Before build() there is no page to tell: the event is dropped and its ticket goes with it.
  if (!view_) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  // The ticket goes once the page's script has run with the event: until
  // then the event waits for the page, and counts against what may.
  auto* held = new DeliveryTicket(std::move(ticket));
  // The name and payload are passed as the function's arguments, not pasted into its source, so
  // they need no escaping. The script runs in the page's own world, where __KD_IPC__ is defined.
  webkit_web_view_call_async_javascript_function(
      view_, "if (window.__KD_IPC__) window.__KD_IPC__._deliver(name, payload); return null;", -1,
      g_variant_builder_end(&b), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // The result is not used, but finishing the call collects the value or the error to be
        // freed. The ticket is deleted in both cases, so a failing script does not hold it.
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (v) g_object_unref(v);
        if (error) g_error_free(error);
        delete static_cast<DeliveryTicket*>(data);
      },
      held);
}

namespace {
// Lives from pick() to the dialog's response and holds the reference that keeps the dialog alive.
struct PickState {
  GtkFileChooserNative* dialog;
  Responder responder;
};
// Answers on each path, then frees the state. Cancelling resolves with null instead of rejecting,
// and so does a choice that has no local file name.
void on_pick_response(GtkNativeDialog* d, gint response, gpointer data) {
  auto* s = static_cast<PickState*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
    if (path) {
      s->responder.resolve(std::string(path));
      g_free(path);
    } else {
      s->responder.resolve(nullptr);
    }
  } else {
    s->responder.resolve(nullptr);
  }
  // GTK does not own a native dialog, so the reference from its creation is dropped here.
  g_object_unref(s->dialog);
  delete s;
}
}  // namespace

void MainWindow::pick_folder(const Json& options, Responder r) {
  pick(options, std::move(r), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose a folder");
}

void MainWindow::pick_file(const Json& options, Responder r) {
  pick(options, std::move(r), GTK_FILE_CHOOSER_ACTION_OPEN, "Choose a file");
}

// Shows the dialog and returns at once; the responder moves into the PickState and is answered
// from on_pick_response(). A title or defaultPath that is missing or not a string is passed over.
void MainWindow::pick(const Json& options, Responder r, GtkFileChooserAction action, const char* default_title) {
  std::string title = options.contains("title") && options["title"].is_string()
                          ? options["title"].get<std::string>()
                          : std::string(default_title);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_), action, nullptr, nullptr);
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options["defaultPath"].get<std::string>().c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* s = new PickState{dialog, std::move(r)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), s);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Resolves with null once the desktop's handler for the address has been launched; it does not
// wait for that program.
void MainWindow::open_url(const std::string& url, Responder r) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string text = std::string("cannot open the address: ") + (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    r.reject(text);
    return;
  }
  r.resolve(nullptr);
}

void MainWindow::open_path(const std::string& path, Responder r) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    std::string text = path + ": " + (err ? err->message : "cannot be named as a file address");
    if (err) g_error_free(err);
    r.reject(text);
    return;
  }
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok) {
    std::string text = "cannot open " + path + ": " + (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    r.reject(text);
    return;
  }
  r.resolve(nullptr);
}

}  // namespace kd::shell
