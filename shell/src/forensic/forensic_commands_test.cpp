// The forensic commands end to end through the test bridge, on a loop
// device, with the report rendered by Chromium.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/json_read.h"
#include "testing/bridge_client.h"
#include "testing/test_support.h"

namespace kd::testing {
namespace {

constexpr uint64_t MiB = 1 << 20;

// A loop device over an image file, detached when it goes away.
class LoopDevice {
 public:
  LoopDevice(const std::filesystem::path& image, bool read_only) {
    auto r = run_command(std::string("losetup -f --show ") + (read_only ? "-r " : "") + shell_quote(image.string()), 60);
    if (r.exit_code == 0) node_ = r.output.substr(0, r.output.find('\n'));
    if (node_.rfind("/dev/loop", 0) != 0) {
      error_ = r.output;
      node_.clear();
    }
  }
  ~LoopDevice() {
    if (!node_.empty()) run_command("losetup -d " + shell_quote(node_), 60);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& node() const { return node_; }
  const std::string& error() const { return error_; }

 private:
  std::string node_;
  std::string error_;
};

class FuseMount {
 public:
  FuseMount(const std::string& command, std::filesystem::path point) : point_(std::move(point)) {
    ok_ = run_command(command, 60).exit_code == 0;
  }
  ~FuseMount() {
    if (ok_) run_command("umount " + shell_quote(point_.string()) + " || umount -l " + shell_quote(point_.string()), 60);
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path point_;
  bool ok_ = false;
};

// Where screenshots go: the build folder (the test runs from build/shell).
std::filesystem::path build_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path().parent_path();
}

const char* kRenderScript = R"JS(
import { createRequire } from 'module';
const require = createRequire(process.env.KD_UI_DIR + '/package.json');
const { chromium } = require('playwright-core');
const [report, shot, profile] = process.argv.slice(2);
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] || await context.newPage();
const requests = [];
page.on('request', r => requests.push(r.url()));
await page.goto('file://' + report);
await page.screenshot({ path: shot, fullPage: true });
const facts = await page.evaluate(() => ({
  title: document.title,
  scripts: document.querySelectorAll('script').length,
  elements: document.querySelectorAll('*').length,
  terms: [...document.querySelectorAll('dt')].map(e => e.textContent),
  values: [...document.querySelectorAll('dd')].map(e => e.textContent),
  verification: document.querySelector('.ok, .bad')?.textContent ?? '',
}));
facts.requests = requests;
console.log(JSON.stringify(facts));
await context.close();
)JS";

class ForensicCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bridge_ = new BridgeClient(); }
  static void TearDownTestSuite() {
    delete bridge_;
    bridge_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(bridge_->ok()) << bridge_->start_error(); }
  static BridgeClient* bridge_;
};
BridgeClient* ForensicCommands::bridge_ = nullptr;

Json request_for(const std::string& volume, const std::string& dest, const Json& c) {
  return Json{{"request", {{"volumePath", volume}, {"destDir", dest}, {"case", c}}}};
}

// Every case field carries markup and quotes.
const Json kHostileCase = {{"caseNumber", "<script>&\"'1"},
                           {"examiner", "<b>Ex</b> & \"Co\" 'x'"},
                           {"legalAuthority", "</dd><script>alert('a')</script>"},
                           {"notes", "<img src=x onerror=alert(1)>&amp;"}};

TEST_F(ForensicCommands, AcquireVerifyAndReportALoopDevice) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  KD_REQUIRE_TOOL("openssl");
  TempDir dir;
  write_file(dir / "source.img", pseudo_random_bytes(3 * MiB + 512, 12));
  LoopDevice loop(dir / "source.img", true);
  ASSERT_FALSE(loop.node().empty()) << loop.error();
  const Json& c = kHostileCase;
  bridge_->clear_events();
  auto m = bridge_->invoke("forensic_acquire", request_for(loop.node(), (dir / "cases").string(), c));
  ASSERT_TRUE(m) << m.error();

  // The manifest's hash is the device's, as an outside tool computes it.
  auto dgst = run_command("openssl dgst -sha256 -r " + shell_quote(loop.node()), 60);
  ASSERT_EQ(dgst.exit_code, 0) << dgst.output;
  EXPECT_EQ((*m)["sha256"], dgst.output.substr(0, 64));
  EXPECT_EQ((*m)["sourceLen"], 3 * MiB + 512);
  EXPECT_EQ((*m)["imageLen"], 3 * MiB + 512);
  EXPECT_EQ((*m)["verified"], true);
  EXPECT_EQ((*m)["unreadable"], Json::array());
  EXPECT_EQ((*m)["case"], c);
  EXPECT_EQ((*m)["source"], loop.node() + " (offset 0, length " + std::to_string(3 * MiB + 512) + ")");
  const std::string image = (*m)["imagePath"];
  EXPECT_EQ(std::filesystem::path(image).parent_path(), dir / "cases" / "_script____1");
  EXPECT_EQ(sha256_file_hex(image), dgst.output.substr(0, 64));
  auto last = bridge_->wait_for_event("forensic-progress", [](const Json& p) { return p["done"] == p["total"]; });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload, (Json{{"done", 3 * MiB + 512}, {"total", 3 * MiB + 512}}));

  const std::string log = (std::filesystem::path(image).parent_path() / "audit.log").string();
  auto v = bridge_->invoke("forensic_verify_log", {{"logPath", log}});
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["status"], "valid");
  EXPECT_EQ((*v)["entries"], 4);

  auto report = bridge_->invoke("forensic_report", {{"manifestPath", image + ".manifest.json"}});
  ASSERT_TRUE(report) << report.error();
  const std::string report_path = *report;
  EXPECT_EQ(report_path, (std::filesystem::path(image).parent_path() / "report.html").string());
  auto v2 = bridge_->invoke("forensic_verify_log", {{"logPath", log}});
  ASSERT_TRUE(v2) << v2.error();
  EXPECT_EQ((*v2)["entries"], 5);
}

TEST_F(ForensicCommands, TheReportRendersInChromiumWithEveryValueAsText) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  KD_REQUIRE_TOOL("chromium");
  KD_REQUIRE_TOOL("node");
  const std::filesystem::path ui = std::filesystem::path(KD_SOURCE_DIR) / "ui";
  if (!std::filesystem::exists(ui / "node_modules" / "playwright-core")) {
    GTEST_SKIP() << "needs the page's node modules (playwright-core)";
  }
  TempDir dir;
  write_file(dir / "source.img", pseudo_random_bytes(MiB, 13));
  LoopDevice loop(dir / "source.img", true);
  ASSERT_FALSE(loop.node().empty()) << loop.error();
  const Json& c = kHostileCase;
  auto m = bridge_->invoke("forensic_acquire", request_for(loop.node(), (dir / "cases").string(), c));
  ASSERT_TRUE(m) << m.error();
  auto report = bridge_->invoke("forensic_report", {{"manifestPath", (*m)["imagePath"].get<std::string>() + ".manifest.json"}});
  ASSERT_TRUE(report) << report.error();
  const std::string report_path = *report;

  write_file(dir / "render.mjs", std::string(kRenderScript));
  const auto shot = build_dir() / "forensic-report.png";
  auto out = run_command("KD_UI_DIR=" + shell_quote(ui.string()) + " node " + shell_quote((dir / "render.mjs").string()) +
                             " " + shell_quote(report_path) + " " + shell_quote(shot.string()) + " " +
                             shell_quote((dir / "profile").string()),
                         120);
  ASSERT_EQ(out.exit_code, 0) << out.output;
  auto facts = json_parse_strict(out.output.substr(out.output.rfind("{\"title\"")));
  ASSERT_TRUE(facts) << out.output;
  EXPECT_EQ((*facts)["title"], "Acquisition report " + c["caseNumber"].get<std::string>());
  EXPECT_EQ((*facts)["scripts"], 0);
  EXPECT_EQ((*facts)["requests"], Json::array({"file://" + report_path}));
  const Json& terms = (*facts)["terms"];
  const Json& values = (*facts)["values"];
  ASSERT_EQ(terms.size(), values.size());
  std::map<std::string, std::string> shown;
  for (size_t i = 0; i < terms.size(); ++i) shown[terms[i]] = values[i];
  EXPECT_EQ(shown["Case number"], c["caseNumber"].get<std::string>());
  EXPECT_EQ(shown["Examiner"], c["examiner"].get<std::string>());
  EXPECT_EQ(shown["Legal authority"], c["legalAuthority"].get<std::string>());
  EXPECT_EQ(shown["Notes"], c["notes"].get<std::string>());
  EXPECT_EQ(shown["SHA-256"], (*m)["sha256"].get<std::string>());
  EXPECT_EQ(shown["Image file"], (*m)["imagePath"].get<std::string>());
  EXPECT_EQ((*facts)["verification"],
            "Verified: the image read back from disk matches the hash taken while it was written.");
  EXPECT_TRUE(std::filesystem::exists(shot));
}

TEST_F(ForensicCommands, RefusalsLeaveNothingBehind) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  KD_REQUIRE_TOOL("mkfs.exfat");
  KD_REQUIRE_TOOL("mount.exfat-fuse");
  TempDir dir;
  {
    std::ofstream(dir / "disk.img").close();
    std::filesystem::resize_file(dir / "disk.img", 8 * MiB);
  }
  ASSERT_EQ(run_command("mkfs.exfat " + shell_quote((dir / "disk.img").string()), 60).exit_code, 0);
  LoopDevice loop(dir / "disk.img", false);
  ASSERT_FALSE(loop.node().empty()) << loop.error();
  std::filesystem::create_directory(dir / "mnt");
  FuseMount mount("mount.exfat-fuse " + shell_quote(loop.node()) + " " + shell_quote((dir / "mnt").string()), dir / "mnt");
  ASSERT_TRUE(mount.ok());
  const std::string dest = (dir / "cases").string();
  const Json good = {{"caseNumber", "7"}, {"examiner", "E"}, {"legalAuthority", "W"}};
  const uint64_t size = 8 * MiB;

  struct Case {
    std::string name;
    Json args;
    std::string want;
  };
  auto with = [&](Json c) { return request_for(loop.node(), dest, c); };
  const std::vector<Case> cases = {
      {"no request", Json::object(), "command forensic_acquire missing required key request"},
      {"no destDir", {{"request", {{"volumePath", loop.node()}, {"case", good}}}},
       "invalid args `request` for command `forensic_acquire`: missing field `destDir`"},
      {"array of three", {{"request", Json::array({loop.node(), nullptr, dest})}},
       "invalid args `request` for command `forensic_acquire`: invalid length 3, expected struct AcquireRequest "
       "with 4 elements"},
      {"blank case number", with({{"caseNumber", " \t"}, {"examiner", ""}, {"legalAuthority", "W"}}),
       "case_number_required"},
      {"blank examiner checked before the guard",
       request_for(loop.node(), (dir / "mnt" / "x").string(), {{"caseNumber", "7"}, {"examiner", "\xc2\xa0"}, {"legalAuthority", "W"}}),
       "examiner_required"},
      {"blank authority", with({{"caseNumber", "7"}, {"examiner", "E"}, {"legalAuthority", "\n"}}),
       "legal_authority_required"},
      {"destination on the source", request_for(loop.node(), (dir / "mnt" / "cases").string(), good),
       "destination_on_source_medium"},
      {"unknown volume", request_for("/dev/kd-no-such-volume", dest, good), "source_length_unknown"},
      {"lost volume past the disk's end",
       {{"request", {{"volumePath", ""}, {"lostVolume", {{"devicePath", loop.node()}, {"offset", size - 512}, {"size", 4096}}},
                     {"destDir", dest}, {"case", good}}}},
       "platform error: lost volume outside the disk: offset " + std::to_string(size - 512) + ", size 4096, disk size " +
           std::to_string(size)},
      {"lost volume whose end overflows",
       {{"request", {{"volumePath", ""}, {"lostVolume", {{"devicePath", loop.node()}, {"offset", 512}, {"size", UINT64_MAX}}},
                     {"destDir", dest}, {"case", good}}}},
       "platform error: lost volume outside the disk: offset 512, size 18446744073709551615, disk size " +
           std::to_string(size)},
      {"lost volume on the destination's disk",
       {{"request", {{"volumePath", ""}, {"lostVolume", {{"devicePath", loop.node()}, {"offset", 0}, {"size", MiB}}},
                     {"destDir", (dir / "mnt" / "c").string()}, {"case", good}}}},
       "destination_on_source_medium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bridge_->invoke("forensic_acquire", c.args);
    ASSERT_FALSE(r) << json_dump(*r);
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(std::filesystem::exists(dir / "mnt" / "cases"));
  EXPECT_FALSE(std::filesystem::exists(dir / "mnt" / "x"));

  // The log check and the report refuse what they cannot use, and a check
  // creates nothing.
  auto missing = bridge_->invoke("forensic_verify_log", {{"logPath", (dir / "none" / "audit.log").string()}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, (Json{{"status", "valid"}, {"entries", 0}, {"last_hash", std::string(64, '0')}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
  auto folder = bridge_->invoke("forensic_verify_log", {{"logPath", dir.path().string()}});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  auto no_arg = bridge_->invoke("forensic_verify_log", {{"logPath", 5}});
  ASSERT_FALSE(no_arg);
  EXPECT_EQ(no_arg.error(), "invalid args `logPath` for command `forensic_verify_log`: invalid type: integer `5`, expected a string");
  auto empty = bridge_->invoke("forensic_report", {{"manifestPath", ""}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "manifest_has_no_folder");
  auto absent = bridge_->invoke("forensic_report", {{"manifestPath", (dir / "x.manifest.json").string()}});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "report.html"));
  EXPECT_FALSE(std::filesystem::exists(dir / "audit.log"));
}

}  // namespace
}  // namespace kd::testing
