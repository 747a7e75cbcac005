// The forensic commands end to end through the test bridge, on a loop
// device, with the report rendered by Chromium.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include "common/crypto.h"
#include "common/json_read.h"
#include "testing/bridge_client.h"
#include "testing/bridge_suite.h"
#include "testing/faulty_fuse.h"
#include "testing/held_device.h"
#include "testing/test_support.h"

namespace kd::testing {
namespace {

// The constant is 64-bit, so offsets and lengths built from it are computed in 64 bits. For
// example, 3 * MiB + 512 is 3146240.
constexpr uint64_t MiB = 1 << 20;

// A loop device over an image file, detached when it goes away.
class LoopDevice {
 public:
  // losetup -f takes the first free loop device and --show prints its node, so the first line of
  // the output is the name to keep. A failed attach does not throw: node() is then empty and
  // error() has the tool's output, which is why the tests assert on node() before they go on.
  LoopDevice(const std::filesystem::path& image, bool read_only) {
    auto r = run_command(std::string("losetup -f --show ") + (read_only ? "-r " : "") + shell_quote(image.string()), 60);
    if (r.exit_code == 0) node_ = r.output.substr(0, r.output.find('\n'));
    // rfind with position 0 is a prefix test. It catches a failed command, where node_ is still
    // empty, and a success whose output is not a loop node, so the destructor never hands losetup
    // -d some other text.
    if (node_.rfind("/dev/loop", 0) != 0) {
      error_ = r.output;
      node_.clear();
    }
  }
  // The tests declare the loop after the TempDir that holds its image. Destruction runs in reverse
  // order, so the device is detached before the TempDir goes away.
  ~LoopDevice() {
    if (!node_.empty()) run_command("losetup -d " + shell_quote(node_), 60);
  }
  // A copy would detach the same node a second time, perhaps after another process had been given
  // it.
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& node() const { return node_; }
  const std::string& error() const { return error_; }

 private:
  std::string node_;
  std::string error_;
};

// A mounted file system for the length of a scope. The caller supplies the whole mount command,
// and the mount point is kept apart from it because unmounting needs that path alone. ok() must be
// asked after construction.
class FuseMount {
 public:
  FuseMount(const std::string& command, std::filesystem::path point) : point_(std::move(point)) {
    ok_ = run_command(command, 60).exit_code == 0;
  }
  ~FuseMount() {
    // When the plain umount fails, for instance because something still has a file open there, the
    // lazy one takes the mount out of the tree at once and lets the kernel finish when the last
    // user is gone. Nothing is unmounted if the mount itself failed.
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
  // The link gives the test binary's real path wherever it was started from. Two parent steps then
  // turn /w/build/shell/some_test into /w/build. If the link cannot be read, the current folder is
  // used instead.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path().parent_path();
}

// Run by node with the report, the screenshot path and a profile folder as arguments, in that
// order. It prints its findings as one JSON object. KD_UI_DIR anchors createRequire, so
// playwright-core is found in the ui folder's modules although the script itself lies elsewhere.
// The request listener is attached before goto, because otherwise the load of the page itself
// would be missed. textContent gives the text after entities are decoded, so a value escaped
// exactly once comes back as it was typed.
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

// The fixture adds nothing to BridgeSuite; the tests send their commands through its bridge_
// member. Tests that kill a bridge start a BridgeClient of their own, so this one stays alive to
// check what was left.
class ForensicCommands : public BridgeSuite {};

// Arguments for forensic_acquire when the source is a known volume or disk. The fields sit one
// level down, under the "request" key. Requests for a lost volume have a further field and are
// written out where they are used.
Json request_for(const std::string& volume, const std::string& dest, const Json& c) {
  return Json{{"request", {{"volumePath", volume}, {"destDir", dest}, {"case", c}}}};
}

// Every case field carries markup and quotes.
const Json kHostileCase = {{"caseNumber", "<script>&\"'1"},
                           {"examiner", "<b>Ex</b> & \"Co\" 'x'"},
                           {"legalAuthority", "</dd><script>alert('a')</script>"},
                           {"notes", "<img src=x onerror=alert(1)>&amp;"}};

// One acquisition followed through its whole life: acquire, compare with openssl, check the log,
// write the report, check the log again. The later steps use the image path from the manifest, so
// an early failure ends the test at its ASSERT.
TEST_F(ForensicCommands, AcquireVerifyAndReportALoopDevice) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  KD_REQUIRE_TOOL("openssl");
  TempDir dir;
  // The extra 512 bytes put the end of the source one sector past a MiB boundary, so the copy has
  // to handle a short tail and report its exact length.
  write_file(dir / "source.img", pseudo_random_bytes(3 * MiB + 512, 12));
  LoopDevice loop(dir / "source.img", true);
  ASSERT_FALSE(loop.node().empty()) << loop.error();
  const Json& c = kHostileCase;
  // Progress events left from an earlier command could satisfy the wait further down, so they are
  // dropped before the run starts.
  bridge_->clear_events();
  auto m = bridge_->invoke("forensic_acquire", request_for(loop.node(), (dir / "cases").string(), c));
  ASSERT_TRUE(m) << m.error();

  // The manifest's hash is the device's, as an outside tool computes it.
  auto dgst = run_command("openssl dgst -sha256 -r " + shell_quote(loop.node()), 60);
  ASSERT_EQ(dgst.exit_code, 0) << dgst.output;
  // With -r openssl prints the digest first and the file name after it. A SHA-256 is 32 bytes, so
  // its hex form is the first 64 characters.
  EXPECT_EQ((*m)["sha256"], dgst.output.substr(0, 64));
  EXPECT_EQ((*m)["sourceLen"], 3 * MiB + 512);
  EXPECT_EQ((*m)["imageLen"], 3 * MiB + 512);
  EXPECT_EQ((*m)["verified"], true);
  EXPECT_EQ((*m)["unreadable"], Json::array());
  // The manifest keeps the case fields exactly as they were sent, markup included. Only the folder
  // name is altered, as checked below.
  EXPECT_EQ((*m)["case"], c);
  EXPECT_EQ((*m)["source"], loop.node() + " (offset 0, length " + std::to_string(3 * MiB + 512) + ")");
  const std::string image = (*m)["imagePath"];
  // The case number becomes a folder name with one underscore for each of its < > & " and '
  // characters: the opening < gives the first underscore, and > & " ' give the four before the 1.
  EXPECT_EQ(std::filesystem::path(image).parent_path(), dir / "cases" / "_script____1");
  EXPECT_EQ(sha256_file_hex(image), dgst.output.substr(0, 64));
  auto last = bridge_->wait_for_event("forensic-progress", [](const Json& p) { return p["done"] == p["total"]; });
  ASSERT_TRUE(last);
  // The whole payload is compared, so an added or renamed key fails here too. With no read errors
  // the run ends in the copy pass and retryBytes stays 0.
  EXPECT_EQ(last->payload, (Json{{"done", 3 * MiB + 512}, {"total", 3 * MiB + 512}, {"pass", "copy"}, {"retryBytes", 0}}));

  const std::string log = (std::filesystem::path(image).parent_path() / "audit.log").string();
  auto v = bridge_->invoke("forensic_verify_log", {{"logPath", log}});
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["status"], "valid");
  // A clean acquisition logs four entries: acquire.start, acquire.verify, manifest.write and
  // acquire.done. Any new log entry in that path changes this count.
  EXPECT_EQ((*v)["entries"], 4);

  auto report = bridge_->invoke("forensic_report", {{"manifestPath", image + ".manifest.json"}});
  ASSERT_TRUE(report) << report.error();
  const std::string report_path = *report;
  EXPECT_EQ(report_path, (std::filesystem::path(image).parent_path() / "report.html").string());
  auto v2 = bridge_->invoke("forensic_verify_log", {{"logPath", log}});
  ASSERT_TRUE(v2) << v2.error();
  // Writing the report is itself logged, so the count goes from four to five and the chain must
  // still be valid after the append.
  EXPECT_EQ((*v2)["entries"], 5);
}

TEST_F(ForensicCommands, TheReportRendersInChromiumWithEveryValueAsText) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  KD_REQUIRE_TOOL("chromium");
  KD_REQUIRE_TOOL("node");
  const std::filesystem::path ui = std::filesystem::path(KD_SOURCE_DIR) / "ui";
  // The node modules are installed separately from the C++ build, so their absence skips the test
  // instead of failing it.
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
  // The argument order must match the script's destructuring: report, screenshot, profile. The
  // profile lies in the TempDir, so the browser starts with no state from an earlier run. The
  // screenshot goes to the build folder and so outlives the test.
  auto out = run_command("KD_UI_DIR=" + shell_quote(ui.string()) + " node " + shell_quote((dir / "render.mjs").string()) +
                             " " + shell_quote(report_path) + " " + shell_quote(shot.string()) + " " +
                             shell_quote((dir / "profile").string()),
                         120);
  ASSERT_EQ(out.exit_code, 0) << out.output;
  // The search runs from the end because other output may come before the script's line. It can
  // look for "title" as the first key because JSON.stringify writes keys in the order they were
  // added to the object.
  auto facts = json_parse_strict(out.output.substr(out.output.rfind("{\"title\"")));
  ASSERT_TRUE(facts) << out.output;
  EXPECT_EQ((*facts)["title"], "Acquisition report " + c["caseNumber"].get<std::string>());
  // The case number and the legal authority both carry script tags. If either had been put in the
  // page as markup, the element count here would not be 0.
  EXPECT_EQ((*facts)["scripts"], 0);
  // The notes hold an img whose source is x. Had it become an element, the browser would have
  // asked for a second address, so a list with the report alone shows it stayed text. It also
  // shows the page loads no outside style, font or picture.
  EXPECT_EQ((*facts)["requests"], Json::array({"file://" + report_path}));
  const Json& terms = (*facts)["terms"];
  const Json& values = (*facts)["values"];
  // The two lists are paired by index below, which works only when each dt has exactly one dd.
  ASSERT_EQ(terms.size(), values.size());
  std::map<std::string, std::string> shown;
  for (size_t i = 0; i < terms.size(); ++i) shown[terms[i]] = values[i];
  EXPECT_EQ(shown["Case number"], c["caseNumber"].get<std::string>());
  EXPECT_EQ(shown["Examiner"], c["examiner"].get<std::string>());
  EXPECT_EQ(shown["Legal authority"], c["legalAuthority"].get<std::string>());
  // The notes end in the five characters &amp;. They must be shown as those five: an unescaped
  // value would appear as a lone &, and a doubly escaped one as &amp;amp;.
  EXPECT_EQ(shown["Notes"], c["notes"].get<std::string>());
  EXPECT_EQ(shown["SHA-256"], (*m)["sha256"].get<std::string>());
  EXPECT_EQ(shown["Image file"], (*m)["imagePath"].get<std::string>());
  EXPECT_EQ((*facts)["verification"],
            "Verified: the image read back from disk matches the hash taken while it was written.");
  EXPECT_TRUE(std::filesystem::exists(shot));
}

// A camera card (an MBR disk, FAT32, its volume's first sector zeroed):
// imaged whole, the image is every byte of the disk file and manifest, log
// and report say it is the whole disk; its volume imaged alone, they name
// the damaged boot sector and the copy it was recognised by.
TEST_F(ForensicCommands, AWholeDiskAndAVolumeWhoseBootSectorIsDamaged) {
  // Both runs use the same loop device, first as a disk and then through its partition node, so
  // one card covers the two cases that are told apart by whether the source is the whole disk and
  // whether a boot sector backup is looked for.
  KD_REQUIRE_ROOT();
  for (const char* tool : {"losetup", "partx", "sfdisk", "mkfs.fat", "mcopy", "cjpeg", "python3", "sha256sum"}) {
    KD_REQUIRE_TOOL(tool);
  }
  TempDir dir;
  const auto card = dir / "card.img";
  // The script's error output is joined to its normal output, so a failed build of the card shows
  // its reason in the assertion message.
  auto made = run_command("WIPE_BOOT=1 " + shell_quote(std::string(KD_SOURCE_DIR) + "/ui/tests/e2e/fixtures/make_camera_card.sh") +
                              " " + shell_quote(card.string()) + " 4 2>&1",
                          120);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  // The expected hash of the whole disk is taken from the file, before any loop device exists, so
  // it does not depend on the device layer that the acquisition reads through.
  auto sum = run_command("sha256sum " + shell_quote(card.string()), 60);
  ASSERT_EQ(sum.exit_code, 0) << sum.output;
  LoopDevice loop(card, true);
  ASSERT_FALSE(loop.node().empty()) << loop.error();
  // Declared after the loop device and therefore destroyed before it: the partition nodes are
  // removed first, then the device is detached. The destructor also runs when the partx -a
  // assertion just below ends the test early.
  struct Partitions {
    std::string node;
    ~Partitions() { run_command("partx -d " + shell_quote(node), 20); }
  } parts{loop.node()};
  ASSERT_EQ(run_command("partx -a " + shell_quote(loop.node()), 20).exit_code, 0);
  const std::string volume = loop.node() + "p1";
  // The partition starts at sector 2048 and runs to the end of the disk, so the volume is shorter
  // than the disk by 2048 * 512 = 1048576 bytes.
  const uint64_t disk_size = std::filesystem::file_size(card), volume_size = disk_size - 2048 * 512;

  // One acquisition and what it must leave: logged is a piece of the acquire.start line, reported
  // a piece of the report's HTML.
  struct Case {
    std::string what, path, sha256;
    uint64_t size;
    bool whole_disk;
    Json backup;  // the copy's byte in the source, or null
    std::string logged, reported;
  };
  // This hash is of the partition as it is, with its first sector zeroed. The image must match it,
  // so the backup copy may help to recognise the file system but must not be used to mend the
  // image.
  auto dgst = run_command("openssl dgst -sha256 -r " + shell_quote(volume), 60);
  ASSERT_EQ(dgst.exit_code, 0) << dgst.output;
  // FAT32 keeps its spare boot sector at sector 6, so the copy lies at 6 * 512 = 3072, the number
  // in the log and report texts. The whole disk expects no backup: it has a partition table, so
  // its volume's path differs from its own and forensic_acquire does not look for one.
  const Case cases[] = {
      {"the whole disk", loop.node(), sum.output.substr(0, 64), disk_size, true, nullptr, " whole_disk=true ",
       "<dt>Source extent</dt><dd>the whole disk: every byte of it, any partition table and the space between "
       "and after partitions included</dd>"},
      {"its volume", volume, dgst.output.substr(0, 64), volume_size, false, 6 * 512,
       " boot_sector=damaged backup_at=3072 ",
       "<dt>Boot sector</dt><dd>damaged: the volume's file system was recognised by the backup copy of its boot "
       "sector at byte 3072 of the source; the image holds the damaged sector as it was read</dd>"},
  };
  const Json c = {{"caseNumber", "RAW-1"}, {"examiner", "E"}, {"legalAuthority", "L"}, {"notes", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A destination per case gives each run its own log, so the first acquire.start found below
    // belongs to this run. The folder names have spaces in them, which the paths must survive.
    auto m = bridge_->invoke("forensic_acquire", request_for(k.path, (dir / ("cases " + k.what)).string(), c));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ((*m)["sha256"], k.sha256);
    EXPECT_EQ((*m)["sourceLen"], k.size);
    EXPECT_EQ((*m)["verified"], true);
    // The offset is 0 for the volume as well, because it is read through its own partition node
    // and not as a range of the disk.
    EXPECT_EQ((*m)["source"], k.path + " (offset 0, length " + std::to_string(k.size) + ")");
    // This is the size of the disk in both cases. For the volume, the disk list is searched for
    // the disk that holds it, and that disk is what the manifest describes.
    EXPECT_EQ((*m)["sourceDisk"]["sizeBytes"], disk_size);
    // The two optional keys may be absent. A missing wholeDisk is read as false and a missing
    // bootSectorBackup as null, so they can be compared with the table.
    EXPECT_EQ(m->value("wholeDisk", false), k.whole_disk);
    EXPECT_EQ(m->contains("bootSectorBackup") ? (*m)["bootSectorBackup"] : Json(nullptr), k.backup);
    const std::string image = (*m)["imagePath"];
    EXPECT_EQ(sha256_file_hex(image), k.sha256);
    const auto folder = std::filesystem::path(image).parent_path();
    const auto log_bytes = read_file(folder / "audit.log");
    const std::string log(log_bytes.begin(), log_bytes.end());
    const auto start = log.find("acquire.start");
    ASSERT_NE(start, std::string::npos) << log;
    // The text is cut at the end of the line, so the fields looked for must stand in the
    // acquire.start entry itself and not in a later one.
    const std::string start_line = log.substr(start, log.find('\n', start) - start);
    EXPECT_NE(start_line.find(" source=" + k.path + " (offset 0, length " + std::to_string(k.size) + ")" + k.logged),
              std::string::npos)
        << start_line;
    auto report = bridge_->invoke("forensic_report", {{"manifestPath", image + ".manifest.json"}});
    ASSERT_TRUE(report) << report.error();
    const auto html = read_file(report->get<std::string>());
    const std::string text(html.begin(), html.end());
    EXPECT_NE(text.find(k.reported), std::string::npos) << text;
    EXPECT_NE(text.find("<dt>Disk size</dt><dd>" + std::to_string(disk_size) + " bytes</dd>"), std::string::npos);
  }
}

// Each request here must be turned down before the job starts, so the proof is twofold: the exact
// error text, and no destination folder afterwards.
TEST_F(ForensicCommands, RefusalsLeaveNothingBehind) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  KD_REQUIRE_TOOL("mkfs.exfat");
  KD_REQUIRE_TOOL("mount.exfat-fuse");
  TempDir dir;
  {
    // The file is made empty and then grown, so it takes almost no space until mkfs.exfat writes
    // to it.
    std::ofstream(dir / "disk.img").close();
    std::filesystem::resize_file(dir / "disk.img", 8 * MiB);
  }
  ASSERT_EQ(run_command("mkfs.exfat " + shell_quote((dir / "disk.img").string()), 60).exit_code, 0);
  // Attached writable so that the mount on it can take new folders. That gives meaning to the
  // later checks that none were made there.
  LoopDevice loop(dir / "disk.img", false);
  ASSERT_FALSE(loop.node().empty()) << loop.error();
  std::filesystem::create_directory(dir / "mnt");
  // Declared after the loop device, so the file system is unmounted before its device is detached.
  FuseMount mount("mount.exfat-fuse " + shell_quote(loop.node()) + " " + shell_quote((dir / "mnt").string()), dir / "mnt");
  ASSERT_TRUE(mount.ok());
  const std::string dest = (dir / "cases").string();
  // It has no notes. Requests with it still reach the source and destination checks, so that field
  // may be left out while the other three may not be blank.
  const Json good = {{"caseNumber", "7"}, {"examiner", "E"}, {"legalAuthority", "W"}};
  const uint64_t size = 8 * MiB;

  struct Case {
    std::string name;
    Json args;
    std::string want;
  };
  auto with = [&](Json c) { return request_for(loop.node(), dest, c); };
  // Several rows fix the order of the checks. A blank case number is answered although the
  // examiner is blank too, and a blank examiner, here a no-break space, is answered although the
  // destination is on the source. The lost volumes test the range check: the first ends 4096 - 512
  // = 3584 bytes past the disk, and the second has 512 + UINT64_MAX, which wraps to 511 and would
  // look as if it fitted if the sum were taken plainly.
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
    // The answer is printed when a request is accepted by mistake, because there is no error text
    // to show then.
    ASSERT_FALSE(r) << json_dump(*r);
    EXPECT_EQ(r.error(), c.want);
  }
  // The same destination serves most of the rows, so one look after the loop covers them. A single
  // request that made its folder too early would show here.
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(std::filesystem::exists(dir / "mnt" / "cases"));
  EXPECT_FALSE(std::filesystem::exists(dir / "mnt" / "x"));

  // The log check and the report refuse what they cannot use, and a check
  // creates nothing.
  auto missing = bridge_->invoke("forensic_verify_log", {{"logPath", (dir / "none" / "audit.log").string()}});
  ASSERT_TRUE(missing) << missing.error();
  // A log that does not exist counts as a valid one with no entries, and last_hash is then 64 zero
  // digits. A caller that needs a log to be there has to look at entries, not at status alone.
  EXPECT_EQ(*missing, (Json{{"status", "valid"}, {"entries", 0}, {"last_hash", std::string(64, '0')}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
  auto folder = bridge_->invoke("forensic_verify_log", {{"logPath", dir.path().string()}});
  ASSERT_FALSE(folder);
  // The folder's path is absolute, so it passes the command's own check and fails in the read,
  // which gives the system's error text.
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  auto no_arg = bridge_->invoke("forensic_verify_log", {{"logPath", 5}});
  ASSERT_FALSE(no_arg);
  EXPECT_EQ(no_arg.error(), "invalid args `logPath` for command `forensic_verify_log`: invalid type: integer `5`, expected a string");
  auto empty = bridge_->invoke("forensic_report", {{"manifestPath", ""}});
  ASSERT_FALSE(empty);
  // An empty path is let through the absolute-path check on purpose, so the answer comes from the
  // report writer and not from the path rule.
  EXPECT_EQ(empty.error(), "manifest_has_no_folder");
  auto absent = bridge_->invoke("forensic_report", {{"manifestPath", (dir / "x.manifest.json").string()}});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "No such file or directory (os error 2)");
  // The report and the log would both lie beside the manifest, so a request for an absent manifest
  // must leave neither in its folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "report.html"));
  EXPECT_FALSE(std::filesystem::exists(dir / "audit.log"));
}

// The case log's entries, checked by the command the page uses.
std::vector<std::string> log_actions(BridgeClient& bridge, const std::filesystem::path& log) {
  std::vector<std::string> out;
  auto v = bridge.invoke("forensic_verify_log", {{"logPath", log.string()}});
  EXPECT_TRUE(v) << v.error();
  // A log that fails the check gives an empty list, so the caller's comparison fails as well.
  // EXPECT is used because the ASSERT macros need a function that returns void.
  if (!v) return out;
  EXPECT_EQ((*v)["status"], "valid");
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = json_parse_strict(line);
    // The log has one JSON object per line. Actions are returned in file order, which lets the
    // tests compare the sequence of steps. A line that does not parse adds nothing to the list.
    if (j && j->is_object() && j->contains("action")) out.push_back((*j)["action"]);
  }
  return out;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty list instead of an exception.
  // Directory order is unspecified, so the names are sorted and callers can rely on positions.
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) out.push_back(f.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A source with a 4 KiB patch that the disk cannot read: the image holds
// zeros in exactly those 4096 bytes and everything else as it is.
TEST_F(ForensicCommands, ABadPatchIsZeroedAndRecordedExactly) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  TempDir dir;
  // The patch starts at byte 2105344, which is 514 * 4096. It is thus exactly one aligned 4 KiB
  // block, with readable data on both sides.
  const uint64_t size = 4 * MiB, bad = 2 * MiB + 8192;
  auto bytes = pseudo_random_bytes(size, 21);
  write_file(dir / "source.img", bytes);
  // The reads pass through two layers: the loop device reads the fault file, and the fault file
  // reads source.img and fails inside the given range. The loop is declared second so that it lets
  // go of the file before the mount ends.
  FaultyFuse faulty(dir / "source.img", {{bad, 4096}}, dir / "fuse");
  if (!faulty.ok()) GTEST_SKIP() << faulty.error();
  LoopDevice loop(faulty.file(), true);
  ASSERT_FALSE(loop.node().empty()) << loop.error();

  const Json c = {{"caseNumber", "bad-1"}, {"examiner", "E"}, {"legalAuthority", "W"}};
  auto m = bridge_->invoke("forensic_acquire", request_for(loop.node(), (dir / "cases").string(), c));
  ASSERT_TRUE(m) << m.error();
  // The failed block must come out as a single entry with exact bounds, however many reads it took
  // to find them.
  EXPECT_EQ((*m)["unreadable"], Json::array({{{"offset", bad}, {"length", 4096},
                                              {"error", "platform error: read failed: Input/output error (os error 5)"}}}));
  // The expected image is made by zeroing the patch in memory. The file on disk keeps its true
  // bytes, so leaked data from the patch would give another hash.
  std::fill(bytes.begin() + bad, bytes.begin() + bad + 4096, 0);
  const std::string zeroed_hash = to_hex(sha256(bytes));
  EXPECT_EQ((*m)["sha256"], zeroed_hash);
  EXPECT_EQ(sha256_file_hex((*m)["imagePath"].get<std::string>()), zeroed_hash);
  // Verified means that the image read back equals what was written, zeros included. Unreadable
  // ranges do not make it false; they are reported beside it.
  EXPECT_EQ((*m)["verified"], true);
  const auto case_dir = dir / "cases" / "bad-1";
  EXPECT_EQ(log_actions(*bridge_, case_dir / "audit.log"),
            (std::vector<std::string>{"acquire.start", "acquire.unreadable", "acquire.verify", "manifest.write", "acquire.done"}));
  std::ifstream in(case_dir / "audit.log");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("ranges=1 bytes_zeroed=4096"), std::string::npos) << all;

  // The manifest and the report name the disk as the disk list describes it
  // (a machine with many loop devices may list ours past its sixteenth).
  auto disks = bridge_->invoke("list_disks");
  ASSERT_TRUE(disks) << disks.error();
  // This stays null when the list does not contain the loop device. The acquisition looks the disk
  // up in a disk list too, so the manifest must then have no sourceDisk and the report must say
  // so.
  Json listed = nullptr;
  for (const auto& d : *disks) {
    if (d["device_path"] == loop.node()) listed = d;
  }
  auto report = bridge_->invoke("forensic_report", {{"manifestPath", (*m)["imagePath"].get<std::string>() + ".manifest.json"}});
  ASSERT_TRUE(report) << report.error();
  std::ifstream rin(report->get<std::string>());
  std::string page((std::istreambuf_iterator<char>(rin)), std::istreambuf_iterator<char>());
  EXPECT_NE(page.find("<dt class=\"nobreak\">SHA-256</dt>"), std::string::npos);
  if (listed.is_null()) {
    EXPECT_FALSE(m->contains("sourceDisk"));
    EXPECT_NE(page.find("<dt>Source disk</dt><dd>not recorded</dd>"), std::string::npos);
  } else {
    // The same facts under two naming styles: the list command uses snake_case keys and the
    // manifest camelCase ones. The whole object is compared, so a key added to one side needs a
    // change here.
    EXPECT_EQ((*m)["sourceDisk"], (Json{{"model", listed["model"]}, {"serial", listed["serial"]},
                                        {"sizeBytes", listed["size_bytes"]},
                                        {"logicalSectorSize", listed["logical_sector_size"]},
                                        {"physicalSectorSize", listed["physical_sector_size"]}}));
    EXPECT_EQ((*m)["sourceDisk"]["sizeBytes"], size);
    EXPECT_EQ((*m)["sourceDisk"]["logicalSectorSize"], 512);
    EXPECT_NE(page.find("<dt>Source disk</dt><dd>" + listed["model"].get<std::string>() +
                        "</dd><dt>Disk serial number</dt><dd>"),
              std::string::npos);
    EXPECT_NE(page.find("<dt>Disk size</dt><dd>4194304 bytes</dd><dt>Logical sector size</dt><dd>512 bytes</dd>"),
              std::string::npos);
  }
}

// The bad-sector reads a fault file logged ("EIO OFFSET SIZE" lines).
size_t failed_reads_in(const std::string& log) {
  size_t n = 0;
  // Each search starts one character after the last match, so a line is counted once and the loop
  // ends when no further match is found.
  for (size_t at = log.find("EIO "); at != std::string::npos; at = log.find("EIO ", at + 1)) ++n;
  return n;
}

// A failing disk through the real fault file under a read-only loop device:
// a dead region costs a few dozen failed reads and is one range; scattered
// bad sectors are read at most twice each; the image is exact either way.
TEST_F(ForensicCommands, AFailingDiskIsReadAsRescueToolsReadIt) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  // The ranges double as the expected manifest list. The last member is an upper limit, so a
  // strategy that needs fewer failed reads still passes.
  struct Case {
    std::string name;
    std::vector<ByteRange> bad;
    size_t most_failed_reads;
  };
  // Not in the first or last MiB, which the system's own probes of a new
  // loop device read too.
  std::vector<ByteRange> scattered;
  // One bad sector in each MiB from 1 to 24, at a different place each time: the first at 1 MiB +
  // 37 * 512 = byte 1067520, the last 888 sectors into its MiB. None touch, so they must stay 24
  // separate ranges, and they rise in order as the manifest lists them.
  for (uint64_t i = 1; i <= 24; ++i) scattered.push_back({i * MiB + (i * 37 % 1900) * 512, 512});
  // The dead region has 12288 sectors, so trying each one would fail far more than 64 times; the
  // copy has to skip ahead and then find the edges. Its bounds lie 4096 bytes off a MiB boundary,
  // so rounding to whole MiB would give a wrong range. For the scattered sectors, two reads each
  // make 48.
  const std::vector<Case> cases = {
      {"6 MiB dead", {{9 * MiB + 4096, 6 * MiB}}, 64},
      {"24 scattered bad sectors", scattered, 2 * 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const uint64_t size = 26 * MiB;
    auto bytes = pseudo_random_bytes(size, 31);
    write_file(dir / "source.img", bytes);
    FaultyFuse faulty(dir / "source.img", c.bad, dir / "fuse");
    if (!faulty.ok()) GTEST_SKIP() << faulty.error();
    LoopDevice loop(faulty.file(), true);
    ASSERT_FALSE(loop.node().empty()) << loop.error();
    bridge_->clear_events();
    const Json cs = {{"caseNumber", "r"}, {"examiner", "E"}, {"legalAuthority", "W"}};
    auto m = bridge_->invoke("forensic_acquire", request_for(loop.node(), (dir / "cases").string(), cs));
    ASSERT_TRUE(m) << m.error();
    Json want = Json::array();
    // The expected list and the expected image come from the same ranges. The comparison is of
    // arrays, so the order matters as well as the bounds.
    for (const auto& b : c.bad) {
      want.push_back({{"offset", b.offset}, {"length", b.length}, {"error", "platform error: read failed: Input/output error (os error 5)"}});
      std::fill(bytes.begin() + static_cast<ptrdiff_t>(b.offset), bytes.begin() + static_cast<ptrdiff_t>(b.offset + b.length), 0);
    }
    EXPECT_EQ((*m)["unreadable"], want);
    EXPECT_EQ((*m)["sha256"], to_hex(sha256(bytes)));
    EXPECT_EQ(sha256_file_hex((*m)["imagePath"].get<std::string>()), to_hex(sha256(bytes)));
    EXPECT_LE(failed_reads_in(faulty.log()), c.most_failed_reads);
    // The page heard which pass the copy was in.
    EXPECT_TRUE(bridge_->wait_for_event("forensic-progress", [](const Json& p) { return p["pass"] == "trim"; },
                                        std::chrono::seconds(1)));
  }
}

// kill -9 in the middle of an acquisition, and again at the moment the image
// would get its final name: no file carries that name, what is left says it
// is incomplete, and the log check reports the acquisition unfinished.
TEST_F(ForensicCommands, AKilledAcquisitionLeavesNoFinishedLookingImage) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  KD_REQUIRE_TOOL("strace");
  TempDir dir;
  write_file(dir / "source.img", pseudo_random_bytes(24 * MiB, 24));
  HeldDevice source(dir / "source.img");
  if (!source.available()) GTEST_SKIP() << source.error();
  ASSERT_TRUE(source.ok()) << source.error();
  const Json c = {{"caseNumber", "K-1"}, {"examiner", "E"}, {"legalAuthority", "W"}};
  const auto case_dir = dir / "cases" / "K-1";
  // Checks the folder after a given number of killed runs. Each run leaves its own image, so there
  // must be that many files plus the log, and a later run must not remove or reuse an earlier
  // one's.
  auto left_behind = [&](size_t acquisitions) {
    const auto names = names_in(case_dir);
    EXPECT_EQ(names.size(), acquisitions + 1) << json_dump(Json(names));
    for (const auto& n : names) {
      EXPECT_TRUE(n == "audit.log" || n.ends_with(" (incomplete).img")) << n;
    }
    auto v = bridge_->invoke("forensic_verify_log", {{"logPath", (case_dir / "audit.log").string()}});
    EXPECT_TRUE(v) << v.error();
    if (!v) return;
    EXPECT_EQ((*v)["status"], "valid");
    ASSERT_TRUE(v->contains("unfinished")) << json_dump(*v);
    // The log names the image by its final name, not by the "(incomplete)" one on disk. That is
    // why the path must have the right form and yet not exist.
    const std::string image = (*v)["unfinished"]["image"];
    EXPECT_TRUE(image.starts_with(case_dir.string() + "/K-1_") && image.ends_with(".img")) << image;
    EXPECT_FALSE(std::filesystem::exists(image));
  };
  {
    // Half-way through the copy: killed while its read of the source's
    // middle waits (the bridge ends once the read is let go).
    BridgeClient doomed;
    // The process to be killed is a second bridge, so bridge_ can still check the log afterwards.
    ASSERT_TRUE(doomed.ok()) << doomed.start_error();
    // The hold is set before the acquisition starts. Set later, the copy might already have passed
    // the middle of the 24 MiB source.
    ASSERT_TRUE(source.hold({12 * MiB, MiB}));
    // invoke waits for the answer, which will not come, so it runs on its own thread while this
    // one kills the process.
    std::thread run([&] { (void)doomed.invoke("forensic_acquire", request_for(source.node(), (dir / "cases").string(), c)); });
    const bool held = source.wait_for_held_read();
    ::kill(doomed.pid(), SIGKILL);
    source.release();
    doomed.kill_now();
    run.join();
    // Asserted only after the join. Leaving the test earlier would destroy a running std::thread,
    // and that ends the whole test program.
    ASSERT_TRUE(held) << "no read reached the middle of the source";
  }
  left_behind(1);
  {
    // Complete, flushed and read back, killed as it is given its name.
    BridgeClient doomed;
    ASSERT_TRUE(doomed.ok()) << doomed.start_error();
    // strace attaches to the running bridge, follows its threads and sends SIGKILL when one calls
    // renameat2. This ties the test to that system call: if the final name were given by another
    // one, the acquisition would finish and the check for no answer would fail.
    const std::string strace = "strace -f -qq -o /dev/null -e trace=renameat2 -e inject=renameat2:signal=SIGKILL -p " +
                               std::to_string(doomed.pid());
    // strace runs until the traced process is gone, so it needs a thread of its own, joined after
    // the bridge has died.
    std::thread tracer([&] { (void)run_command(strace, 120); });
    // Attached once the bridge's status names a tracer.
    for (int i = 0; i < 200; ++i) {
      std::ifstream st("/proc/" + std::to_string(doomed.pid()) + "/status");
      std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
      // Both tests are needed. The first says the tracer is not 0, but it would also hold for an
      // empty read of the status file, so the second requires the field to be there. The wait is
      // at most 200 * 25 ms = 5 s.
      if (all.find("TracerPid:\t0\n") == std::string::npos && all.find("TracerPid:") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    auto answer = doomed.invoke("forensic_acquire", request_for(source.node(), (dir / "cases").string(), c));
    // The bridge dies before it can reply, so the client must report an error and not a manifest.
    EXPECT_FALSE(answer);
    tracer.join();
  }
  left_behind(2);
  std::vector<std::string> actions;
  {
    auto check = bridge_->invoke("forensic_verify_log", {{"logPath", (case_dir / "audit.log").string()}});
    ASSERT_TRUE(check);
  }
  // The second run got as far as its read-back; an acquisition after them ends the log finished.
  auto m = bridge_->invoke("forensic_acquire", request_for(source.node(), (dir / "cases").string(), c));
  ASSERT_TRUE(m) << m.error();
  auto v = bridge_->invoke("forensic_verify_log", {{"logPath", (case_dir / "audit.log").string()}});
  ASSERT_TRUE(v) << v.error();
  EXPECT_FALSE(v->contains("unfinished")) << json_dump(*v);
  // The list shows three runs. The first stopped during the copy, so it has a start alone. The
  // second was verified but has no manifest.write, which shows that the image gets its name after
  // the read-back and before the manifest is logged. The third is complete.
  EXPECT_EQ(log_actions(*bridge_, case_dir / "audit.log"),
            (std::vector<std::string>{"acquire.start", "acquire.start", "acquire.verify", "acquire.start",
                                      "acquire.verify", "manifest.write", "acquire.done"}));
}

// The re-hash command: the image as it is now against its manifest and its
// log entry, the outcome in the log, and the report after it.
TEST_F(ForensicCommands, HashingAnImageAgainFindsAChangedByte) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  TempDir dir;
  write_file(dir / "source.img", pseudo_random_bytes(2 * MiB, 25));
  LoopDevice loop(dir / "source.img", true);
  ASSERT_FALSE(loop.node().empty()) << loop.error();
  const Json c = {{"caseNumber", "H"}, {"examiner", "E"}, {"legalAuthority", "W"}};
  auto m = bridge_->invoke("forensic_acquire", request_for(loop.node(), (dir / "cases").string(), c));
  ASSERT_TRUE(m) << m.error();
  const std::string image = (*m)["imagePath"], manifest = image + ".manifest.json";
  auto same = bridge_->invoke("forensic_rehash_image", {{"manifestPath", manifest}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ((*same)["manifestMatch"], true);
  // Two separate comparisons: one with the hash in the manifest, one with the hash in the log.
  // Both must agree for an untouched image.
  EXPECT_EQ((*same)["logMatch"], true);
  EXPECT_EQ((*same)["sha256"], (*m)["sha256"]);
  {
    // Opened for reading and writing, because output mode alone would empty the file. One byte is
    // replaced at offset 1000 and the length stays the same, so only hashing can find the change.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('\x5a');
  }
  // The first re-hash also sent events that reach 2 MiB. They are dropped so that the wait below
  // can be met by the second one alone.
  bridge_->clear_events();
  auto changed = bridge_->invoke("forensic_rehash_image", {{"manifestPath", manifest}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)["manifestMatch"], false);
  EXPECT_EQ((*changed)["logMatch"], false);
  EXPECT_EQ((*changed)["sha256"], sha256_file_hex(image));
  // The log still gives the hash from the acquisition, so the answer holds both values and shows
  // the old and the new one side by side.
  EXPECT_EQ((*changed)["logSha256"], (*m)["sha256"]);
  EXPECT_TRUE(bridge_->wait_for_event("forensic-progress", [](const Json& p) {
    return p["pass"] == "rehash" && p["done"] == 2 * MiB;
  }, std::chrono::seconds(1)));
  // A mismatch is an outcome and not an error: the command succeeds and logs an image.rehash entry
  // for it just as for a match, and the log stays valid.
  EXPECT_EQ(log_actions(*bridge_, dir / "cases" / "H" / "audit.log"),
            (std::vector<std::string>{"acquire.start", "acquire.verify", "manifest.write", "acquire.done",
                                      "image.rehash", "image.rehash"}));
  auto report = bridge_->invoke("forensic_report", {{"manifestPath", manifest}});
  ASSERT_TRUE(report) << report.error();
  std::ifstream in(report->get<std::string>());
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The acquisition had been verified, but the report is written after the failed re-hash and must
  // give the later result, with no "Verified" line left beside it.
  EXPECT_EQ(page.find("<span class=\"ok\">Verified"), std::string::npos);
  EXPECT_NE(page.find("NOT VERIFIED: the image file was hashed again"), std::string::npos);
  EXPECT_EQ(bridge_->invoke("forensic_rehash_image", {{"manifestPath", "x.manifest.json"}}).error(),
            "the manifest path must be an absolute path: x.manifest.json");
}

// What each failing or hostile request answers, and what is on disk after it.
TEST_F(ForensicCommands, FailuresAreRecordedAndLeaveNoFinishedLookingImage) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  TempDir dir;
  // At 4 MiB the source is twice the size of the tmpfs used below, so that copy cannot finish.
  write_file(dir / "source.img", pseudo_random_bytes(4 * MiB, 22));
  LoopDevice loop(dir / "source.img", true);
  ASSERT_FALSE(loop.node().empty()) << loop.error();
  const Json c = {{"caseNumber", "7"}, {"examiner", "E"}, {"legalAuthority", "W"}};

  // Relative paths: refused before anything is made, wherever the program runs.
  EXPECT_EQ(bridge_->invoke("forensic_acquire", request_for(loop.node(), "cases", c)).error(),
            "the destination folder must be an absolute path: cases");
  // An empty path is not absolute either, so it gets the same answer, with nothing after the
  // colon.
  EXPECT_EQ(bridge_->invoke("forensic_acquire", request_for(loop.node(), "", c)).error(),
            "the destination folder must be an absolute path: ");
  EXPECT_EQ(bridge_->invoke("forensic_verify_log", {{"logPath", "cases/7/audit.log"}}).error(),
            "the log path must be an absolute path: cases/7/audit.log");
  EXPECT_EQ(bridge_->invoke("forensic_report", {{"manifestPath", "x.img.manifest.json"}}).error(),
            "the manifest path must be an absolute path: x.img.manifest.json");

  // A link planted in place of the case folder, or of its log: refused, and
  // nothing is written where they point.
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directories(dir / "linked");
  // The link has the name that case number 7 gives its folder, so an acquisition that followed it
  // would write into elsewhere.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked" / "7");
  EXPECT_EQ(bridge_->invoke("forensic_acquire", request_for(loop.node(), (dir / "linked").string(), c)).error(),
            "cannot create the case folder " + (dir / "linked" / "7").string() +
                ": \"7\" is a symbolic link; nothing is written through one");
  EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{});
  std::filesystem::create_directories(dir / "logged" / "7");
  // The known content lets the hash check at the end of this part show that the log's target was
  // neither appended to nor cut short.
  write_file(dir / "elsewhere" / "target.log", std::string("keep"));
  std::filesystem::create_symlink(dir / "elsewhere" / "target.log", dir / "logged" / "7" / "audit.log");
  EXPECT_EQ(bridge_->invoke("forensic_acquire", request_for(loop.node(), (dir / "logged").string(), c)).error(),
            "\"audit.log\" is a symbolic link; nothing is written through one");
  // The folder still holds the planted link alone, so a refused log also means that no image file
  // is left beside it.
  EXPECT_EQ(names_in(dir / "logged" / "7"), std::vector<std::string>{"audit.log"});
  EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{"target.log"});
  EXPECT_EQ(sha256_file_hex(dir / "elsewhere" / "target.log"), to_hex(sha256(std::string_view("keep"))));

  // A destination that fills up: the failure is in the log, the partial
  // image is named "(incomplete)", no manifest.
  std::filesystem::create_directories(dir / "full");
  ASSERT_EQ(run_command("mount -t tmpfs -o size=2m kd-full " + shell_quote((dir / "full").string()), 30).exit_code, 0);
  // Made after the mount has succeeded and destroyed before the TempDir, so the folder is no
  // longer a mount point when the TempDir goes away. It also covers the assertions below that can
  // end the test early.
  struct Unmount {
    std::filesystem::path p;
    ~Unmount() { run_command("umount " + shell_quote(p.string()), 30); }
  } unmount{dir / "full"};
  auto full = bridge_->invoke("forensic_acquire", request_for(loop.node(), (dir / "full").string(), c));
  ASSERT_FALSE(full);
  const auto names = names_in(dir / "full" / "7");
  ASSERT_EQ(names.size(), 2u) << json_dump(Json(names));
  // The image name starts with the digit 7, which sorts before the letter a, so the image comes
  // first and the log second.
  EXPECT_EQ(names[1], "audit.log");
  const std::string left = names[0];
  ASSERT_TRUE(left.size() > 17 && left.ends_with(" (incomplete).img")) << left;
  // The suffix " (incomplete).img" has 17 characters. Cutting it and adding ".img" gives the final
  // name, which is the one the error message uses although no file ever got it.
  const std::string image = (dir / "full" / "7" / (left.substr(0, left.size() - 17) + ".img")).string();
  EXPECT_EQ(full.error(), "cannot write the image " + image + ": No space left on device (os error 28)");
  // The failure entry goes to a log on the same file system that has just run out of space, and it
  // must still be complete enough for the log check to pass.
  EXPECT_EQ(log_actions(*bridge_, dir / "full" / "7" / "audit.log"),
            (std::vector<std::string>{"acquire.start", "acquire.failed"}));
}

// Stop pressed during a long acquisition, while the read of a chunk waits:
// the run ends after that chunk, answers "acquisition cancelled", and leaves
// its image "(incomplete)".
TEST_F(ForensicCommands, ACancelledAcquisitionLeavesAnIncompleteImage) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("losetup");
  TempDir dir;
  write_file(dir / "source.img", pseudo_random_bytes(24 * MiB, 23));
  HeldDevice source(dir / "source.img");
  if (!source.available()) GTEST_SKIP() << source.error();
  ASSERT_TRUE(source.ok()) << source.error();
  // A cancel with nothing running stops nothing later.
  auto none = bridge_->invoke("cancel_acquisition");
  // A cancel moves a counter on, and an acquisition compares it with the value it saw at its own
  // start. A cancel sent before the run is therefore already included in that value and does not
  // stop it.
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, nullptr);
  ASSERT_TRUE(source.hold({12 * MiB, MiB}));
  bridge_->clear_events();
  const Json c = {{"caseNumber", "stop"}, {"examiner", "E"}, {"legalAuthority", "W"}};
  // Filled by the thread and read after the join, so no lock is needed. The optional tells a
  // command that never answered from one that answered with an error.
  std::optional<Expected<Json, std::string>> answer;
  std::thread run([&] { answer = bridge_->invoke("forensic_acquire", request_for(source.node(), (dir / "cases").string(), c)); });
  const bool held = source.wait_for_held_read();
  // The cancel is sent while the read is still held. Were the read released first, the copy could
  // go on past this chunk, or even finish, before the cancel arrived, and the size checked below
  // would vary.
  auto stopped = bridge_->invoke("cancel_acquisition");
  source.release();
  // The thread is joined before any assertion, so that a failed one does not destroy it while it
  // runs.
  run.join();
  ASSERT_TRUE(held) << "no read reached the middle of the source";
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), "acquisition cancelled");
  const auto names = names_in(dir / "cases" / "stop");
  ASSERT_EQ(names.size(), 2u) << json_dump(Json(names));
  // Here the log comes first, because "audit.log" sorts before a name that starts with "stop_".
  EXPECT_EQ(names[0], "audit.log");
  EXPECT_TRUE(names[1].starts_with("stop_") && names[1].ends_with(" (incomplete).img")) << names[1];
  // The chunks before the held one and the held one itself.
  EXPECT_EQ(std::filesystem::file_size(dir / "cases" / "stop" / names[1]), 13 * MiB);
  // A cancel has its own closing entry, distinct from acquire.failed, so the log tells a stopped
  // run from a broken one.
  EXPECT_EQ(log_actions(*bridge_, dir / "cases" / "stop" / "audit.log"),
            (std::vector<std::string>{"acquire.start", "acquire.cancelled"}));
}

}  // namespace
}  // namespace kd::testing
