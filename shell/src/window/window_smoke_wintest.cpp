// The window as the program builds it, under a real display (xvfb-run): the
// page loads from the embedded files, commands and events make the round
// trip through the window's channel, a data: frame cannot call commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "main/app_config.h"
#include "page/page_files.h"
#include "testing/loop_device.h"
#include "testing/test_support.h"
#include "window/main_window.h"
#include "window/wintest_support.h"

namespace kd::shell {
namespace {

using namespace wintest;

// Writes the picture to build/screenshots/NAME.png for people to look at.
void keep_screenshot(cairo_surface_t* s, const std::string& name) {
  std::filesystem::create_directories(KD_BUILD_DIR "/screenshots");
  cairo_surface_write_to_png(s, (std::string(KD_BUILD_DIR "/screenshots/") + name + ".png").c_str());
}

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The distinct colours of the picture inside r, and how many of its pixels
// are darker than half (text drawn on a light row).
std::pair<size_t, size_t> colours_in(cairo_surface_t* s, Rect r) {
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::set<uint32_t> seen;
  size_t dark = 0;
  for (int y = std::max(0, r.top); y < std::min(h, r.bottom); ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = std::max(0, r.left); x < std::min(w, r.right); ++x) {
      const uint32_t px = row[x] & 0xFFFFFF;
      seen.insert(px);
      const unsigned lum = ((px >> 16) & 0xFF) + ((px >> 8) & 0xFF) + (px & 0xFF);
      if (lum < 3 * 128) ++dark;
    }
  }
  return {seen.size(), dark};
}

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shown_ = new TestWindow();
    ASSERT_EQ(shown_->error(), "");
    window_ = shown_->window();
  }
  static void TearDownTestSuite() {
    window_ = nullptr;
    delete shown_;
  }
  void SetUp() override {
    ASSERT_TRUE(window_);
    ASSERT_FALSE(page_files().empty()) << "the page was not built into this binary";
    ASSERT_TRUE(spin_until([] { return !webkit_web_view_is_loading(window_->view()); }));
  }
  static TestWindow* shown_;
  static MainWindow* window_;
};
TestWindow* Window::shown_ = nullptr;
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
  cairo_surface_t* shot = snapshot(view);
  ASSERT_NE(shot, nullptr);
  keep_screenshot(shot, "window-source");
  cairo_surface_destroy(shot);
  EXPECT_TRUE(std::filesystem::exists(KD_BUILD_DIR "/screenshots/window-source.png"));
}

// A call of a few megabytes goes to the window in pieces, kept outside its
// memory until the last: the text arrives whole, with no character cut at
// a piece's end (the pieces end inside two-unit characters if the cut falls
// there as it may), and the call is answered as a small one.
TEST_F(Window, ALargeCallArrivesWholeInPieces) {
  WebKitWebView* view = window_->view();
  ASSERT_TRUE(run_js(view,
                     "window.__big = null; window.__KD_IPC__.setEventHandler((n, p) => { if (n === 'w-big1') "
                     "window.__big = p; }); return 1;"));
  // The text before the characters is odd in length: a cut every 2^20
  // units falls between the two halves of one.
  EXPECT_EQ(run_js(view,
                   "const args = JSON.stringify({event: 'w-big1', payload: '\\u{1F600}'.repeat(1500000) + 'end'});"
                   "return await window.__KD_IPC__.invoke('plugin:event|emit', args)"
                   ".then(v => 'ok:' + v, e => 'err:' + e.message);"),
            "ok:null");
  EXPECT_TRUE(spin_until([&] {
    return run_js(view, "return window.__big !== null && JSON.parse(window.__big) === "
                        "'\\u{1F600}'.repeat(1500000) + 'end';") == "true";
  }));
  // A refusal of a call sent in pieces reaches the page as any other.
  EXPECT_EQ(run_js(view,
                   "const args = JSON.stringify({mbPerSec: 'x'.repeat(3000000)});"
                   "return await window.__KD_IPC__.invoke('set_scan_speed_limit', args)"
                   ".then(v => 'ok:' + v, e => 'err:' + e.message);")
                .value_or("?")
                .substr(0, 4),
            "err:");
}

// A quick scan of a camera card whose folder of 300 photos was deleted,
// through the window's own channel: the review's first rows stand inside
// the list's box, where they are drawn, at both window sizes the program
// supports; scrolled to its end, the last rows do.
TEST_F(Window, ReviewListDrawsItsRowsAfterARealScan) {
  KD_REQUIRE_ROOT();
  for (const char* tool : {"losetup", "partx", "sfdisk", "mkfs.fat", "mcopy", "cjpeg", "python3"}) KD_REQUIRE_TOOL(tool);
  kd::testing::TempDir dir;
  const auto image = dir.path() / "card.img";
  auto made = kd::testing::run_command(std::string(KD_SOURCE_DIR "/ui/tests/e2e/fixtures/make_camera_card.sh ") +
                                           image.string() + " 300",
                                       180);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  kd::testing::LoopDevice card(image);
  ASSERT_TRUE(card.ok()) << card.error();
  WebKitWebView* view = window_->view();

  // The page lists the new disk once it is asked again (a reload asks).
  ASSERT_TRUE(run_js(view, "location.reload(); return 1;"));
  spin_until([] { return false; }, 300ms);
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
  const std::string card_sel = "[data-testid=\"disk-card\"][data-device=\"" + card.node() + "\"]";
  const std::string volume_sel = card_sel + " [data-volume=\"" + card.partition(1) + "\"] [data-testid=\"volume-choose\"]";
  ASSERT_TRUE(spin_until([&] {
    return run_js(view, "const b = document.querySelector('[data-testid=\"onboarding-ack\"]'); if (b) b.click();"
                        " const v = document.querySelector('" + volume_sel + "'); if (v) v.click(); return !!v;") == "true";
  }, 60s)) << "the card's volume never showed";
  ASSERT_EQ(run_js(view, "document.querySelector('[data-testid=\"start-scan\"]').click(); return 1;"), "1");
  const char* total = "return document.querySelector('[data-testid=\"filter-count\"]')?.textContent ?? '';";
  ASSERT_TRUE(spin_until([&] { return run_js(view, total) == "300 total"; }, 120s)) << run_js(view, total).value_or("?");

  // Where rows 1..n of the list stand against the list's box: "ok" with
  // the box, or what is wrong.
  const std::string placed = R"JS(
    const list = document.querySelector('[data-testid="file-list"] [role="list"]');
    const b = list.getBoundingClientRect();
    const box = { top: b.top + list.clientTop, left: b.left + list.clientLeft };
    box.bottom = box.top + list.clientHeight; box.right = box.left + list.clientWidth;
    const total = Number(document.querySelector('[data-testid="file-row"]').getAttribute('aria-setsize'));
    const fit = Math.floor(list.clientHeight / 60);
    const from = atEnd ? total - fit + 1 : 1;
    for (let pos = from; pos < from + fit; pos++) {
      const row = document.querySelector(`[data-testid="file-row"][aria-posinset="${pos}"]`);
      if (!row) return `row ${pos} is not in the page`;
      const r = row.getBoundingClientRect();
      if (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5 || r.top < 0 || r.bottom > innerHeight)
        return `row ${pos} at ${r.top}..${r.bottom}, the list's box ${box.top}..${box.bottom}`;
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      if (!row.contains(hit)) return `row ${pos} is covered`;
    }
    const name = document.querySelector(`[data-testid="file-row"][aria-posinset="${from + 1}"] .kd-name`).getBoundingClientRect();
    return ['ok', Math.round(box.left), Math.round(box.top), Math.round(box.right), Math.round(box.bottom),
            Math.floor(name.left), Math.floor(name.top), Math.ceil(name.right), Math.ceil(name.bottom),
            document.querySelector(`[data-testid="file-row"][aria-posinset="${from + 1}"]`).dataset.name].join(' ');
  )JS";
  const std::pair<int, int> sizes[] = {{1280, 800}, {960, 640}};
  for (auto [w, h] : sizes) {
    gtk_window_resize(GTK_WINDOW(window_->window()), w, h);
    ASSERT_TRUE(spin_until([&] { return run_js(view, "return String(innerWidth) + 'x' + innerHeight;") == std::to_string(w) + "x" + std::to_string(h); }, 10s))
        << run_js(view, "return String(innerWidth) + 'x' + innerHeight;").value_or("?");
    for (bool at_end : {false, true}) {
      const std::string where = std::to_string(w) + "x" + std::to_string(h) + (at_end ? ", scrolled to the end" : "");
      run_js(view, std::string("const l = document.querySelector('[data-testid=\"file-list\"] [role=\"list\"]'); l.scrollTop = ") +
                       (at_end ? "l.scrollHeight" : "0") + "; return 1;");
      // The rows follow the scroll at the next frames; the screen has faded in.
      std::optional<std::string> got;
      spin_until([&] {
        got = run_js(view, std::string("const atEnd = ") + (at_end ? "true" : "false") + ";" + placed);
        return got && got->starts_with("ok ");
      }, 10s);
      ASSERT_TRUE(got && got->starts_with("ok ")) << where << ": " << got.value_or("no answer");
      const char* faded_in = "return getComputedStyle(document.querySelector('[data-testid=\"review-screen\"]')).opacity;";
      EXPECT_TRUE(spin_until([&] { return run_js(view, faded_in) == "1"; }, 10s)) << run_js(view, faded_in).value_or("?");
      Rect list, name;
      char row_name[64] = {};
      ASSERT_EQ(std::sscanf(got->c_str(), "ok %d %d %d %d %d %d %d %d %63s", &list.left, &list.top, &list.right, &list.bottom,
                            &name.left, &name.top, &name.right, &name.bottom, row_name),
                9)
          << *got;
      EXPECT_TRUE(std::string(row_name).ends_with(".JPG")) << where << ": " << row_name;
      // Rows are drawn inside the list (not one flat colour), and a row's
      // name is drawn where the page says it stands.  A busy machine may
      // take a few frames to paint after the scroll: snapshots are taken
      // until the name is there, for a few seconds at most.
      size_t list_colours = 0, name_colours = 0, name_dark = 0;
      spin_until([&] {
        spin_until([] { return false; }, 200ms);  // drawn
        cairo_surface_t* shot = snapshot(view);
        if (!shot) return false;
        keep_screenshot(shot, std::string("window-review-") + std::to_string(w) + "x" + std::to_string(h) + (at_end ? "-end" : ""));
        list_colours = colours_in(shot, list).first;
        std::tie(name_colours, name_dark) = colours_in(shot, name);
        cairo_surface_destroy(shot);
        return list_colours > 20u && name_dark > 20u;
      }, 5s);
      EXPECT_GT(list_colours, 20u) << where << ": the list's box is flat";
      EXPECT_GT(name_dark, 20u) << where << ": no text where the row's name stands (" << name_colours << " colours)";
    }
  }
  gtk_window_resize(GTK_WINDOW(window_->window()), 1280, 800);
}

// Opens a dialog with a click in the page and measures, in the page, the
// time from the click to the frame after the one in which the dialog and
// its backdrop are wholly opaque and in place (and `ready`, a script
// given the dialog as d, holds): "ms <n> (…)", or what failed.  open: a
// script that clicks; dialog: the dialog's selector.  The parts say when
// the dialog was put in the page, when its body's kind changed, when a
// preview's answer came through the window's channel, and the frames.
std::string timed_open(WebKitWebView* view, const std::string& open, const std::string& dialog,
                       const std::string& ready = "true") {
  return run_js(view, R"JS(
    const sel = )JS" + json_dump(Json(dialog)) + R"JS(;
    const ready = (d) => )JS" + ready + R"JS(;
    const t0 = performance.now();
    )JS" + open + R"JS(;
    const settled = (el) => {
      for (let e = el; e && e !== document.body; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (Number(s.opacity) < 0.999) return false;
        if (s.transform !== 'none') {
          const m = new DOMMatrixReadOnly(s.transform);
          if (Math.abs(m.m41) > 0.5 || Math.abs(m.m42) > 0.5 || Math.abs(m.a - 1) > 0.002) return false;
        }
      }
      return true;
    };
    let mounted = null;
    const kinds = [];
    // The channel's handler, wrapped once, notes when a preview's answer
    // comes back from the back end.
    const channel = window.webkit.messageHandlers.kelvadrome;
    if (!channel.kdTimed) {
      const post = channel.postMessage.bind(channel);
      channel.postMessage = (m) => {
        const p = post(m);
        if (m.cmd === 'get_file_preview') p.then(() => { window.kdAnswered = performance.now(); }, () => {});
        return p;
      };
      channel.kdTimed = true;
    }
    window.kdAnswered = 0;
    const mo = new MutationObserver(() => {
      const d = document.querySelector(sel);
      if (mounted === null && d) mounted = performance.now() - t0;
      const kind = d?.querySelector('[data-kind]')?.getAttribute('data-kind');
      if (kind && kinds[kinds.length - 1]?.split(' ')[0] !== kind) kinds.push(kind + ' ' + Math.round(performance.now() - t0));
    });
    mo.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-kind'] });
    const frames = [];
    return await new Promise((resolve) => {
      const tick = () => {
        frames.push(Math.round(performance.now() - t0));
        const d = document.querySelector(sel);
        if (d && settled(d) && ready(d)) requestAnimationFrame(() => {
          mo.disconnect();
          if (window.kdAnswered) kinds.push('answer ' + Math.round(window.kdAnswered - t0));
          resolve('ms ' + Math.round(performance.now() - t0) + ' (in the page after ' + Math.round(mounted ?? 0) + ' ms' +
                  (kinds.length ? '; ' + kinds.join(', ') : '') + '; frames ' + frames.join(',') + ')');
        });
        else if (performance.now() - t0 > 10000) resolve(d ? 'still fading after 10 s' : 'never opened');
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
  )JS").value_or("no answer");
}

// The frames the page ran from the click to the one that drew the dialog
// whole, from timed_open's answer (0 when it gives none).
int frames_of(const std::string& timed) {
  const size_t at = timed.find("frames ");
  if (at == std::string::npos) return 0;
  int n = 1;
  for (size_t i = at + 7; i < timed.size() && timed[i] != ')'; ++i) n += timed[i] == ',';
  return n;
}

// The dialogs show as quickly in the window as in a browser: each is drawn
// whole in the first frames after its click, not over the many frames of a
// fade, each of which costs a software-drawn window tens to hundreds of
// milliseconds (the time is printed, for the bench; the frames are counted,
// which a busy machine does not change), and none asks the window for what
// costs it most: a blur of what lies behind, or any animation of it or of
// what holds it.
TEST_F(Window, DialogsAreDrawnSoonAfterTheirClick) {
  WebKitWebView* view = window_->view();
  ASSERT_TRUE(run_js(view, "location.reload(); return 1;"));
  spin_until([] { return false; }, 300ms);
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
  ASSERT_TRUE(spin_until([&] {
    return run_js(view, "const b = document.querySelector('[data-testid=\"onboarding-ack\"]'); if (b) b.click();"
                        " return !!document.querySelector('[data-testid=\"open-about\"]');") == "true";
  }));
  const struct {
    const char* name;
    const char* open;
    const char* dialog;
  } dialogs[] = {
      {"about", "document.querySelector('[data-testid=\"open-about\"]').click()", "[data-testid=\"about-dialog\"]"},
      {"settings", "document.querySelector('[data-testid=\"open-settings\"]').click()", "[data-testid=\"settings-dialog\"]"},
  };
  for (const auto& d : dialogs) {
    for (int round = 0; round < 3; ++round) {
      const std::string got = timed_open(view, d.open, d.dialog);
      ASSERT_TRUE(got.starts_with("ms ")) << d.name << ": " << got;
      std::printf("[window] %s dialog drawn %s after the click (round %d)\n", d.name, got.c_str() + 3, round + 1);
      EXPECT_LE(frames_of(got), 2) << d.name << ": " << got;
      if (round == 0) {
        // Nothing behind it is blurred, and nothing animates it.
        EXPECT_EQ(run_js(view, std::string("const d = document.querySelector('") + d.dialog + "');"
                                 " const out = [];"
                                 " for (let e = d; e && e !== document.body; e = e.parentElement) {"
                                 "   const s = getComputedStyle(e);"
                                 "   if (s.backdropFilter !== 'none' || (s.webkitBackdropFilter ?? 'none') !== 'none') out.push('backdrop-filter ' + s.backdropFilter);"
                                 "   if (s.filter !== 'none') out.push('filter ' + s.filter);"
                                 "   for (const a of e.getAnimations())"
                                 "     out.push('an animation of ' + a.effect.getTiming().duration + ' ms on ' + (e.dataset.testid ?? e.className));"
                                 " }"
                                 " return out.join('; ') || 'none';"),
                  "none")
            << d.name;
        cairo_surface_t* shot = snapshot(view);
        ASSERT_NE(shot, nullptr);
        keep_screenshot(shot, std::string("window-dialog-") + d.name);
        cairo_surface_destroy(shot);
      }
      run_js(view, "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return 1;");
      ASSERT_TRUE(spin_until([&] { return run_js(view, std::string("return !document.querySelector('") + d.dialog + "');") == "true"; }, 10s))
          << d.name << " did not close";
    }
  }
}

// The snapshot's pixels inside r, for comparing two pictures of one place.
std::vector<uint32_t> pixels_in(cairo_surface_t* s, Rect r) {
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::vector<uint32_t> out;
  for (int y = std::max(0, r.top); y < std::min(h, r.bottom); ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = std::max(0, r.left); x < std::min(w, r.right); ++x) out.push_back(row[x] & 0xFFFFFF);
  }
  return out;
}

// A scan of a card whose photos were deleted, one of them of 28 megapixels
// (KD_WINDOW_PHOTO names another JPEG to use instead, for the bench), in the
// real window: its preview is titled with the photo's name and drawn soon
// after the click, sent scaled to the dialog; the arrow keys go on to the
// next photo; the details say where it lies; and with the page in Italian
// the filters' dates are written the Italian way.  The figures are printed
// (KD_WINDOW_ROUNDS repeats the preview, for the bench).
TEST_F(Window, PhotoPreviewDetailsAndDatesAfterARealScan) {
  KD_REQUIRE_ROOT();
  for (const char* tool : {"losetup", "mkfs.fat", "mcopy", "mdel", "cjpeg", "python3"}) KD_REQUIRE_TOOL(tool);
  kd::testing::TempDir dir;
  const auto image = dir.path() / "photos.img";
  const char* photo = std::getenv("KD_WINDOW_PHOTO");
  auto made = kd::testing::run_command(std::string(KD_SOURCE_DIR "/ui/tests/e2e/fixtures/make_photo_card.sh ") + image.string() +
                                           " 6480 4320" + (photo ? " " + kd::testing::shell_quote(photo) : std::string()),
                                       300);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  kd::testing::LoopDevice card(image, false);
  ASSERT_TRUE(card.ok()) << card.error();
  WebKitWebView* view = window_->view();
  gtk_window_resize(GTK_WINDOW(window_->window()), 1280, 800);
  ASSERT_TRUE(run_js(view, "localStorage.setItem('kelvadrome.settings.v1', JSON.stringify({ onboarded: true, language: 'en', theme: 'light' }));"
                           " location.reload(); return 1;"));
  spin_until([] { return false; }, 300ms);
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
  const std::string disk = "[data-testid=\"disk-card\"][data-device=\"" + card.node() + "\"] [data-testid=\"disk-choose\"]";
  ASSERT_TRUE(wait_js(view, "const b = document.querySelector('" + disk + "'); if (b) b.click(); return !!b;", 60s))
      << "the card never showed";
  ASSERT_EQ(run_js(view, "document.querySelector('[data-testid=\"start-scan\"]').click(); return 1;"), "1");
  const char* total = "return document.querySelector('[data-testid=\"filter-count\"]')?.textContent ?? '';";
  ASSERT_TRUE(spin_until([&] { return run_js(view, total) == "4 total"; }, 120s)) << run_js(view, total).value_or("?");
  ASSERT_TRUE(wait_js(view, "return getComputedStyle(document.querySelector('[data-testid=\"review-screen\"]')).opacity === '1';", 10s));

  // The large photo's preview, from the eye on its row.
  const std::string big_row = "document.querySelector('[data-testid=\"file-row\"][data-name$=\"ARBOUR.JPG\"]')";
  const std::string big_name = run_js(view, "return " + big_row + ".dataset.name;").value_or("");
  ASSERT_TRUE(big_name.ends_with("ARBOUR.JPG")) << big_name;
  const char* preview = "[data-testid=\"preview-dialog\"]";
  const std::string photo_drawn = "(() => { const i = d.querySelector('[data-kind=\"image\"] img'); return !!i && i.complete && i.naturalWidth > 0; })()";
  const char* rounds_env = std::getenv("KD_WINDOW_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 1;
  for (int round = 0; round < rounds; ++round) {
    const std::string got = timed_open(view, big_row + ".querySelector('button[aria-label=\"Open preview\"]').click()", preview, photo_drawn);
    ASSERT_TRUE(got.starts_with("ms ")) << got;
    std::printf("[window] preview of the 28-megapixel photo drawn %s after the click (round %d)\n", got.c_str() + 3, round + 1);
    if (round + 1 < rounds) {
      run_js(view, "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return 1;");
      ASSERT_TRUE(wait_js(view, std::string("return !document.querySelector('") + preview + "');", 10s));
    }
  }
  // The dialog itself is drawn whole in the first frames after the click,
  // saying it is loading until the picture comes.
  run_js(view, "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return 1;");
  ASSERT_TRUE(wait_js(view, std::string("return !document.querySelector('") + preview + "');", 10s));
  const std::string dialog_alone = timed_open(view, big_row + ".querySelector('button[aria-label=\"Open preview\"]').click()", preview);
  ASSERT_TRUE(dialog_alone.starts_with("ms ")) << dialog_alone;
  std::printf("[window] preview dialog drawn %s after the click\n", dialog_alone.c_str() + 3);
  EXPECT_LE(frames_of(dialog_alone), 2) << dialog_alone;
  ASSERT_TRUE(wait_js(view, "const d = document.querySelector('[data-testid=\"preview-dialog\"]'); return " + photo_drawn + ";", 20s));

  // Titled with the photo's name; sent scaled to the dialog's box.
  EXPECT_EQ(run_js(view, "return document.querySelector('[data-testid=\"preview-dialog\"] [data-testid=\"dialog-title\"]').textContent;"), big_name);
  const std::string size = run_js(view, "const i = document.querySelector('[data-testid=\"preview-dialog\"] img');"
                                        " return i.naturalWidth + 'x' + i.naturalHeight;").value_or("?");
  int nw = 0, nh = 0;
  ASSERT_EQ(std::sscanf(size.c_str(), "%dx%d", &nw, &nh), 2) << size;
  EXPECT_LE(nw, 864) << size;
  EXPECT_LE(nh, 560) << size;
  EXPECT_GT(nw, 100) << size;
  {
    cairo_surface_t* shot = snapshot(view);
    ASSERT_NE(shot, nullptr);
    keep_screenshot(shot, "window-preview-photo");
    cairo_surface_destroy(shot);
  }
  // The next photo, by the arrow key.
  const std::string next = run_js(view, "const rows = [...document.querySelectorAll('[data-testid=\"file-row\"]')]"
                                        ".sort((a, b) => a.getAttribute('aria-posinset') - b.getAttribute('aria-posinset'));"
                                        " const at = rows.findIndex((r) => r.dataset.name.endsWith('ARBOUR.JPG'));"
                                        " return rows[at + 1].dataset.name;").value_or("");
  run_js(view, "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight' })); return 1;");
  EXPECT_TRUE(wait_js(view, "const d = document.querySelector('[data-testid=\"preview-dialog\"]');"
                               " return d.querySelector('[data-testid=\"dialog-title\"]').textContent === " + json_dump(Json(next)) +
                               " && !!d.querySelector('[data-kind=\"image\"] img');", 20s))
      << "the arrow key did not show " << next;
  run_js(view, "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return 1;");
  ASSERT_TRUE(wait_js(view, std::string("return !document.querySelector('") + preview + "');", 10s));

  // The details, from a click on the row.
  const std::string details = timed_open(view, big_row + ".querySelector('[data-testid=\"file-size\"]').click()", "[data-testid=\"details-dialog\"]");
  ASSERT_TRUE(details.starts_with("ms ")) << details;
  std::printf("[window] details dialog drawn %s after the click\n", details.c_str() + 3);
  EXPECT_LE(frames_of(details), 2) << details;
  EXPECT_TRUE(run_js(view, "return document.querySelector('[data-testid=\"details-where\"]').textContent;").value_or("").starts_with("Clusters "));
  {
    cairo_surface_t* shot = snapshot(view);
    ASSERT_NE(shot, nullptr);
    keep_screenshot(shot, "window-details");
    cairo_surface_destroy(shot);
  }
  run_js(view, "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return 1;");
  ASSERT_TRUE(wait_js(view, "return !document.querySelector('[data-testid=\"details-dialog\"]');", 10s));

  // The filters' first date, as the window draws it in English and then in
  // Italian (chosen in the settings, as a person would).
  const std::string set_date =
      "const i = document.querySelector('[data-testid=\"filter-bar\"] input[type=\"date\"]');"
      " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '2026-12-17');"
      " i.dispatchEvent(new Event('input', { bubbles: true })); i.blur();"
      " const r = i.getBoundingClientRect();"
      " return [Math.round(r.left) + 6, Math.round(r.top) + 4, Math.round(r.right) - 26, Math.round(r.bottom) - 4].join(' ');";
  const auto date_field = [&](const std::string& name) {
    Rect r;
    const std::string at = run_js(view, set_date).value_or("");
    EXPECT_EQ(std::sscanf(at.c_str(), "%d %d %d %d", &r.left, &r.top, &r.right, &r.bottom), 4) << at;
    spin_until([] { return false; }, 300ms);  // drawn
    cairo_surface_t* shot = snapshot(view);
    EXPECT_NE(shot, nullptr);
    if (!shot) return std::vector<uint32_t>{};
    keep_screenshot(shot, name);
    auto px = pixels_in(shot, r);
    cairo_surface_destroy(shot);
    return px;
  };
  const auto english = date_field("window-review-dates-en");
  const std::string settings = timed_open(view, "document.querySelector('[data-testid=\"open-settings\"]').click()", "[data-testid=\"settings-dialog\"]");
  ASSERT_TRUE(settings.starts_with("ms ")) << settings;
  ASSERT_EQ(run_js(view, "[...document.querySelectorAll('[data-testid=\"language-choice\"] button')].find((b) => b.textContent === 'Italiano').click(); return 1;"), "1");
  run_js(view, "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return 1;");
  ASSERT_TRUE(wait_js(view, "return !document.querySelector('[data-testid=\"settings-dialog\"]') && document.documentElement.lang === 'it';", 10s));
  const auto italian = date_field("window-review-dates-it");
  ASSERT_EQ(english.size(), italian.size());
  EXPECT_GT(std::set<uint32_t>(english.begin(), english.end()).size(), 4u) << "no date drawn in the field";
  EXPECT_NE(english, italian) << "the date field is drawn the same in Italian as in English";
  run_js(view, "localStorage.setItem('kelvadrome.settings.v1', JSON.stringify({ onboarded: true, language: 'en', theme: 'light' })); return 1;");
}

// The folder picker the page opened (the native one's dialog), when shown.
GtkWidget* shown_folder_picker() {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  return found;
}

// A recovery from a camera card through the window, the folder chosen in
// its native picker: the outcome (where the files went, the note saved
// under another name, the photo whose first letter is not known) is drawn
// in the window at both sizes.
TEST_F(Window, RecoveryOutcomeIsDrawn) {
  KD_REQUIRE_ROOT();
  for (const char* tool : {"losetup", "mkfs.fat", "mcopy", "mmd", "mdel"}) KD_REQUIRE_TOOL(tool);
  kd::testing::TempDir dir;
  const auto image = dir.path() / "card.img";
  kd::testing::write_file(dir / "IMG_0001.JPG", kd::testing::pseudo_random_bytes(30000, 3));
  kd::testing::write_file(dir / "Holiday notes.txt", std::string(6000, 'n'));
  const std::string img = kd::testing::shell_quote(image.string());
  auto made = kd::testing::run_command(
      "export MTOOLS_SKIP_CHECK=1; truncate -s 20M " + img + " && mkfs.fat -F 16 -s 1 " + img + " >/dev/null && mcopy -i " +
          img + " " + kd::testing::shell_quote((dir / "IMG_0001.JPG").string()) + " ::/IMG_0001.JPG && mmd -i " + img +
          " ::/DCIM && mcopy -i " + img + " " + kd::testing::shell_quote((dir / "Holiday notes.txt").string()) +
          " '::/DCIM/Holiday notes.txt' && mdel -i " + img + " ::/IMG_0001.JPG '::/DCIM/Holiday notes.txt'",
      60);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  kd::testing::LoopDevice card(image, false);
  ASSERT_TRUE(card.ok()) << card.error();
  const auto out = dir.path() / "out";
  std::filesystem::create_directories(out / "DCIM");
  kd::testing::write_file(out / "DCIM/Holiday notes.txt", std::string("mine"));
  WebKitWebView* view = window_->view();

  ASSERT_TRUE(run_js(view, "location.reload(); return 1;"));
  spin_until([] { return false; }, 300ms);
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
  const std::string choose = "[data-testid=\"disk-card\"][data-device=\"" + card.node() + "\"] [data-testid=\"disk-choose\"]";
  ASSERT_TRUE(spin_until([&] {
    return run_js(view, "const b = document.querySelector('[data-testid=\"onboarding-ack\"]'); if (b) b.click();"
                        " const c = document.querySelector('" + choose + "'); if (c) c.click(); return !!c;") == "true";
  }, 60s)) << "the card never showed";
  ASSERT_EQ(run_js(view, "document.querySelector('[data-testid=\"start-scan\"]').click(); return 1;"), "1");
  const char* total = "return document.querySelector('[data-testid=\"filter-count\"]')?.textContent ?? '';";
  ASSERT_TRUE(spin_until([&] { return run_js(view, total) == "2 total"; }, 120s)) << run_js(view, total).value_or("?");
  ASSERT_EQ(run_js(view, "document.querySelector('[data-testid=\"select-all\"]').click(); "
                         "setTimeout(() => document.querySelector('[data-testid=\"save-selected\"]').click(), 100); return 1;"),
            "1");
  // The folder is chosen in the picker the window shows.
  GtkWidget* picker = nullptr;
  ASSERT_TRUE(spin_until([&] { return (picker = shown_folder_picker()) != nullptr; }, 20s)) << "no folder picker";
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(picker), out.c_str());
  spin_until([] { return false; }, 500ms);  // the folder is loaded
  gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_ACCEPT);
  const char* state =
      "return document.querySelector('[data-testid=\"recovery-status\"]')?.getAttribute('data-state') ?? '';";
  ASSERT_TRUE(spin_until([&] { return run_js(view, state) == "done"; }, 60s)) << run_js(view, state).value_or("?");
  EXPECT_EQ(run_js(view, "return document.querySelector('[data-testid=\"recovery-destination-path\"]').textContent;"),
            out.string());
  EXPECT_EQ(run_js(view, "return document.querySelector('[data-testid=\"recovery-renamed\"] [data-testid=\"recovery-note\"]')"
                         ".dataset.name;"),
            "DCIM/Holiday notes (2).txt");
  EXPECT_EQ(run_js(view, "return document.querySelector('[data-testid=\"recovery-guessed\"] [data-testid=\"recovery-note\"]')"
                         ".dataset.name;"),
            "_MG_0001.JPG");
  EXPECT_TRUE(std::filesystem::exists(out / "DCIM/Holiday notes (2).txt"));
  EXPECT_TRUE(std::filesystem::exists(out / "_MG_0001.JPG"));
  const std::pair<int, int> sizes[] = {{1280, 800}, {960, 640}};
  for (auto [w, h] : sizes) {
    gtk_window_resize(GTK_WINDOW(window_->window()), w, h);
    ASSERT_TRUE(spin_until([&] { return run_js(view, "return String(innerWidth) + 'x' + innerHeight;") == std::to_string(w) + "x" + std::to_string(h); }, 10s));
    spin_until([] { return false; }, 500ms);  // drawn
    // Where the outcome stands: inside the window.
    auto placed = run_js(view, "const r = document.querySelector('[data-testid=\"recovery-notes\"]').getBoundingClientRect();"
                               " return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth ? 'in' : "
                               "`${r.top}..${r.bottom} of ${innerHeight}`;");
    EXPECT_EQ(placed, "in") << w << "x" << h;
    cairo_surface_t* shot = snapshot(view);
    ASSERT_NE(shot, nullptr);
    keep_screenshot(shot, "window-recovery-outcome-" + std::to_string(w) + "x" + std::to_string(h));
    cairo_surface_destroy(shot);
  }
  gtk_window_resize(GTK_WINDOW(window_->window()), 1280, 800);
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
