// The tool and settings screens in the real window (WebKitGTK under
// xvfb-run), in both languages, both themes and both window sizes: what a
// person sees there, and a picture of each (build/screenshots/window-*.png).
//   - settings without a desktop keyring: the notice beside the key, in the
//     page's language, with every field kept as typed;
//   - the disk details of a loop device: a disk image has no health data;
//   - the forensic tool: an acquisition with its report and "Open report"
//     (the folder picker answered through GTK itself), then the image hashed
//     again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "main/app_config.h"
#include "page/page_files.h"
#include "testing/loop_device.h"
#include "testing/test_support.h"
#include "window/main_window.h"
#include "window/wintest_support.h"

namespace kd::shell {
namespace {

using namespace wintest;

// Page helpers put before each script: query, typing into a controlled
// input as a person does, and whether an element is seen whole (inside the
// window and every box that cuts its content off, up to a box fixed to the
// window), as "" or what hides it.
constexpr const char* kHelpers = R"JS(
const $ = (s) => document.querySelector(s);
const type = (el, v) => {
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, v);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const button = (root, text) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
const hiddenBy = (el) => {
  if (!el) return 'missing';
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return 'no size';
  const off = (b) => r.top < b.top - 1 || r.bottom > b.bottom + 1 || r.left < b.left - 1 || r.right > b.right + 1;
  if (off({ top: 0, left: 0, bottom: innerHeight, right: innerWidth })) return 'outside the window';
  for (let p = el.parentElement; p; p = p.parentElement) {
    const s = getComputedStyle(p);
    if ((s.overflowX !== 'visible' || s.overflowY !== 'visible') && off(p.getBoundingClientRect())) {
      return 'cut off by ' + p.className;
    }
    if (s.position === 'fixed') break;  // a dialog: the boxes around it do not cut it off
  }
  return '';
};
)JS";

struct Look {
  const char* lang;
  const char* theme;
};
// One page per language; each picture series covers both themes.
constexpr Look kLanguages[] = {{"en", "light"}, {"it", "light"}};
struct Size {
  int width, height;
};
constexpr Size kSizes[] = {{1280, 800}, {960, 640}};

class ToolsWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shown_ = new TestWindow([](const std::filesystem::path& profile) {
      setenv("XDG_CONFIG_HOME", (profile / "config").c_str(), 1);  // the assisted-analysis settings
      // No session bus, as when the program is started with sudo: no keyring.
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (profile / "no-bus").string()).c_str(), 1);
    });
    ASSERT_EQ(shown_->error(), "");
    window_ = shown_->window();
    std::filesystem::create_directories(shots());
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

  static std::filesystem::path shots() { return std::filesystem::path(KD_BUILD_DIR) / "screenshots"; }
  static WebKitWebView* view() { return window_->view(); }
  static std::string js(const std::string& body) { return run_js(view(), kHelpers + body).value_or("(no answer)"); }
  static bool until(const std::string& condition, std::chrono::milliseconds timeout = 30s) {
    return wait_js(view(), std::string(kHelpers) + "return !!(" + condition + ");", timeout);
  }

  // The page as a returning user has it: past the first-run notice, in this
  // language and theme, at the first window size.
  static void open_page(const Look& look) {
    resize(kSizes[0]);
    js(std::string("localStorage.setItem('kelvadrome.settings.v1', JSON.stringify({ onboarded: true, language: '") +
       look.lang + "', theme: '" + look.theme + "' })); location.reload(); return 1;");
    spin_until([] { return false; }, 200ms);
    ASSERT_TRUE(spin_until([] { return !webkit_web_view_is_loading(view()); }));
    ASSERT_TRUE(until("$('[data-testid=\"app-root\"]')"));
  }
  static void resize(const Size& s) {
    gtk_window_resize(GTK_WINDOW(window_->window()), s.width, s.height);
    spin_until([&] { return js("return innerWidth;") == std::to_string(s.width); }, 5s);
  }
  static void theme(const char* name) {
    js(std::string("document.documentElement.dataset.theme = '") + name + "'; return 1;");
  }
  // A picture in every theme and size of what is open now, with `focus`
  // (a selector) brought into view first; each checks that it is seen.
  static void shoot_all(const std::string& name, const std::string& focus, const Look& look) {
    for (const char* th : {"light", "dark"}) {
      theme(th);
      for (const Size& s : kSizes) {
        resize(s);
        // Fades and colour transitions (of the screens, the buttons) are run
        // to their end first, as the browser flows' pictures do.
        spin_until([] { return false; }, 300ms);
        js("document.getAnimations().forEach((a) => { try { a.finish(); } catch {} }); return 1;");
        spin_until([] { return false; }, 100ms);
        js("$('" + focus + "')?.scrollIntoView({ block: 'nearest' }); return 1;");
        spin_until([] { return false; }, 150ms);
        EXPECT_EQ(js("return hiddenBy($('" + focus + "'));"), "") << name << " " << th << " " << s.width;
        const auto file = shots() / ("window-" + name + "-" + look.lang + "-" + th + "-" + std::to_string(s.width) + "x" +
                                     std::to_string(s.height) + ".png");
        EXPECT_TRUE(save_snapshot(view(), file.string())) << file;
      }
    }
    theme(look.theme);
    resize(kSizes[0]);
  }

  static TestWindow* shown_;
  static MainWindow* window_;
};
TestWindow* ToolsWindow::shown_ = nullptr;
MainWindow* ToolsWindow::window_ = nullptr;

// Answers the folder picker the window opened, through GTK: the chooser
// dialog is given the folder and accepted as a person would.
bool answer_folder_picker(const std::filesystem::path& folder) {
  GtkWidget* chooser = nullptr;
  const bool shown = spin_until(
      [&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            chooser = GTK_WIDGET(l->data);
          }
        }
        g_list_free(all);
        return chooser != nullptr;
      },
      10s);
  if (!shown) return false;
  // Opened in the folder with nothing selected, a folder chooser answers
  // that folder.
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_current_folder(fc, folder.c_str());
  const bool there = spin_until(
      [&] {
        gtk_file_chooser_unselect_all(fc);
        gchar* now = gtk_file_chooser_get_filename(fc);
        const bool same = now && folder == now;
        g_free(now);
        return same;
      },
      10s);
  gtk_dialog_response(GTK_DIALOG(chooser), there ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  return there;
}

TEST_F(ToolsWindow, SettingsSayBesideTheKeyThatNoKeyringIsThere) {
  for (const Look& look : kLanguages) {
    SCOPED_TRACE(look.lang);
    open_page(look);
    js("$('[data-testid=\"open-settings\"]').click(); return 1;");
    ASSERT_TRUE(until("$('[data-testid=\"llm-engine\"]')"));
    js("button($('[data-testid=\"llm-engine\"]'), 'DeepSeek').click(); return 1;");
    ASSERT_TRUE(until("$('[data-testid=\"llm-endpoint\"]')"));
    js("type($('[data-testid=\"llm-endpoint\"]'), 'http://127.0.0.1:9/v1');"
       "type($('[data-testid=\"llm-model\"]'), 'deepseek-typed');"
       "type($('[data-testid=\"llm-key-input\"]'), 'sk-window-key'); return 1;");
    ASSERT_TRUE(until("!$('[data-testid=\"llm-key-save\"]').disabled"));
    js("$('[data-testid=\"llm-key-save\"]').click(); return 1;");
    const char* notice = "[data-testid=\"llm-status\"][data-reason=\"keyring\"]";
    ASSERT_TRUE(until(std::string("$('") + notice + "')")) << js("return $('[data-testid=\"llm-status\"]')?.textContent;");
    const std::string text = js(std::string("return $('") + notice + "').textContent;");
    EXPECT_NE(text.find(std::string(look.lang) == "it" ? "riavvialo come utente del desktop, senza sudo"
                                                       : "start it again as your desktop user, without sudo"),
              std::string::npos)
        << text;
    EXPECT_EQ(js("return $('[data-testid=\"llm-model\"]').value;"), "deepseek-typed");
    EXPECT_EQ(js("return $('[data-testid=\"llm-endpoint\"]').value;"), "http://127.0.0.1:9/v1");
    shoot_all("settings-nokeyring", notice, look);
  }
}

// A small FAT16 volume on a read-only loop device (the whole device is the
// volume, as an attached camera card image is).
class EvidenceVolume {
 public:
  EvidenceVolume() {
    const auto img = dir_ / "evidence.img";
    auto r = kd::testing::run_command("truncate -s 8M " + kd::testing::shell_quote(img.string()) +
                                      " && mkfs.fat -F 16 -s 1 -n KDWINDOW " + kd::testing::shell_quote(img.string()));
    if (r.exit_code != 0) {
      error_ = r.output;
      return;
    }
    loop_ = std::make_unique<kd::testing::LoopDevice>(img, false);
    if (!loop_->ok()) error_ = loop_->error();
  }
  const std::string& error() const { return error_; }
  std::string node() const { return loop_ ? loop_->node() : ""; }

 private:
  kd::testing::TempDir dir_;
  std::unique_ptr<kd::testing::LoopDevice> loop_;
  std::string error_;
};

TEST_F(ToolsWindow, DiskDetailsOfALoopDeviceSayADiskImageHasNoHealthData) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("mkfs.fat");
  EvidenceVolume volume;
  ASSERT_EQ(volume.error(), "");
  const std::string card = "[data-testid=\"disk-card\"][data-device=\"" + volume.node() + "\"]";
  for (const Look& look : kLanguages) {
    SCOPED_TRACE(look.lang);
    open_page(look);
    ASSERT_TRUE(until("$('" + card + "')")) << "the loop device is not listed";
    js("$('" + card + " [data-testid=\"disk-details\"]').click(); return 1;");
    ASSERT_TRUE(until("$('[data-testid=\"smart-unavailable\"]')"));
    const std::string text = js("return $('[data-testid=\"smart-unavailable\"]').textContent;");
    EXPECT_NE(text.find(std::string(look.lang) == "it" ? "Un’immagine disco non ha dati sullo stato di salute"
                                                       : "A disk image has no health data"),
              std::string::npos)
        << text;
    EXPECT_EQ(js("return $('[data-testid=\"disk-details-dialog\"]').textContent.includes('FileBackedVirtual');"),
              "false");
    shoot_all("disk-details-health", "[data-testid=\"smart-panel\"]", look);
    js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return 1;");
    ASSERT_TRUE(until("!$('[data-testid=\"disk-details-dialog\"]')"));
  }
}

TEST_F(ToolsWindow, ForensicResultOffersToOpenTheReportAndHashesTheImageAgain) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("mkfs.fat");
  EvidenceVolume volume;
  ASSERT_EQ(volume.error(), "");
  kd::testing::TempDir cases;
  const std::string button = "[data-testid=\"forensic-volume\"][data-volume-path=\"" + volume.node() + "\"]";
  int run = 0;
  for (const Look& look : kLanguages) {
    SCOPED_TRACE(look.lang);
    open_page(look);
    js("$('[data-testid=\"tool-forensic\"]').click(); return 1;");
    ASSERT_TRUE(until("$('" + button + "')")) << "the loop volume is not offered";
    js("$('" + button + "').click(); return 1;");
    ASSERT_TRUE(until("$('#forensic-case')"));
    js("type($('#forensic-case'), 'KD-W" + std::to_string(++run) + "'); type($('#forensic-examiner'), 'A. Rossi');"
       "type($('#forensic-authority'), 'Consent of the owner');"
       "$('[data-testid=\"forensic-consent\"]').click(); return 1;");
    js("[...$('[data-testid=\"forensic-form\"]').querySelectorAll('button')].find((b) => "
       "b.textContent.includes('" + std::string(look.lang == std::string("it") ? "cartella" : "case folder") +
       "')).click(); return 1;");
    ASSERT_TRUE(answer_folder_picker(cases.path()));
    ASSERT_TRUE(until("$('[data-testid=\"forensic-dest\"]').textContent === " +
                      json_dump(Json(cases.path().string()))))
        << js("return $('[data-testid=\"forensic-dest\"]').textContent;");
    ASSERT_TRUE(until("!$('[data-testid=\"forensic-start\"]').disabled"));
    js("$('[data-testid=\"forensic-start\"]').click(); return 1;");
    ASSERT_TRUE(until("$('[data-testid=\"forensic-result\"]')", 90s)) << js("return $('[data-testid=\"forensic-error\"]')?.textContent;");
    js("$('[data-testid=\"forensic-report\"]').click(); return 1;");
    ASSERT_TRUE(until("$('[data-testid=\"forensic-open-report\"]')"))
        << js("return $('[data-testid=\"forensic-report-error\"]')?.textContent;");
    EXPECT_EQ(js("return $('[data-testid=\"forensic-open-report\"]').textContent;"),
              std::string(look.lang) == "it" ? "Apri il rapporto" : "Open report");
    EXPECT_TRUE(until("hiddenBy($('[data-testid=\"forensic-report-path\"]')) === ''", 5s))
        << js("return hiddenBy($('[data-testid=\"forensic-report-path\"]'));");  // brought into view by the page
    shoot_all("forensic-report", "[data-testid=\"forensic-report-path\"]", look);

    // Hashed again: the finding beside the log check, in the page's language.
    js("$('[data-testid=\"forensic-rehash\"]').click(); return 1;");
    ASSERT_TRUE(until("$('[data-testid=\"forensic-rehash-result\"] [data-state=\"green\"]')", 30s))
        << js("return $('[data-testid=\"forensic-rehash-error\"]')?.textContent;");
    EXPECT_EQ(js("return $('[data-testid=\"forensic-rehash-result\"]').textContent.split(' (')[0];"),
              std::string(look.lang) == "it" ? "Il file immagine corrisponde ancora al manifesto e al registro del caso"
                                             : "The image file still matches its manifest and the case log");
    EXPECT_TRUE(until("hiddenBy($('[data-testid=\"forensic-rehash-result\"]')) === ''", 5s))
        << js("return hiddenBy($('[data-testid=\"forensic-rehash-result\"]'));");
    shoot_all("forensic-rehash", "[data-testid=\"forensic-rehash-result\"]", look);
  }
}

}  // namespace
}  // namespace kd::shell
