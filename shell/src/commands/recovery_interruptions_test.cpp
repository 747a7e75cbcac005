// recover_files through the test bridge when the run is cut off or its
// destination goes away under it: the bridge killed (kill -9) while a file
// is copied, and (by strace's fault injection) just before a written file
// gets its name, leaves no cut-short file under a file's own name; a FUSE
// destination lazily unmounted, or the folder moved away, mid-run leaves no
// file reported saved that is not where it was reported (those three with
// the source's reads held while the test acts); a request whose
// files fail leaves no folder behind to push a later recovery's names to
// "(2)"; a NUL in any path or name argument of any call is refused before
// anything is made; and a large request is read file by file.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "testing/bridge_client.h"
#include "testing/eventually.h"
#include "testing/held_volume.h"
#include "testing/loop_volume.h"
#include "testing/scan_test_support.h"
#include "testing/test_support.h"

namespace kd::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Json args(const std::string& volume, const std::string& dest, Json files, bool confirm = false) {
  return {{"volumePath", volume}, {"destDir", dest}, {"files", std::move(files)}, {"confirmSameVolume", confirm}};
}

Json carved(uint64_t offset, const std::string& name, uint64_t size) {
  return Json::array({"Carved", offset, name, "", size});
}

std::vector<Json> recovery_events(const BridgeClient& bridge) {
  std::vector<Json> out;
  for (const auto& e : bridge.events()) {
    if (e.name == "recovery-event") out.push_back(e.payload);
  }
  return out;
}

template <class F>
bool eventually_30s(F&& pred) {
  return eventually(std::forward<F>(pred), std::chrono::seconds(30));
}

Bytes slice(const Bytes& b, uint64_t at, uint64_t n) {
  return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// Every regular file below root, by its path relative to root.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// Each test recovers from the exFAT fixture volume on a loop device.
class RecoveryInterrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    KD_REQUIRE_ROOT();
    KD_REQUIRE_TOOL("mkfs.exfat");
    vol_ = std::make_unique<LoopVolume>();
    ASSERT_TRUE(vol_->error.empty()) << vol_->error;
    image_ = read_file(vol_->image);
  }
  std::unique_ptr<LoopVolume> vol_;
  Bytes image_;
};

// The bridge killed at the very moment a written file is to get its name
// (strace injects SIGKILL into the second renameat2, the second file's
// naming): its bytes are complete and on the disk under the temporary name,
// and nothing carries its own name.
TEST_F(RecoveryInterrupted, KilledWhenAWrittenFileIsToGetItsName) {
  KD_REQUIRE_TOOL("strace");
  const LoopVolume& vol = *vol_;
  const Bytes& image = image_;
  BridgeClient bridge({}, KD_TESTBRIDGE_PATH,
                      BridgeLaunch{{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                    "inject=renameat2:signal=KILL:when=2"}});
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  TempDir root;
  const fs::path out = root / "out";
  const Json files = Json::array({carved(0, "first.bin", 4096), carved(8192, "second.bin", 1 << 20)});
  auto answer = bridge.invoke("recover_files", args(vol.device, out.string(), files));
  EXPECT_FALSE(answer);
  ASSERT_TRUE(bridge.wait_exit(30s));
  EXPECT_EQ(read_file(out / "Other/first.bin"), slice(image, 0, 4096));
  EXPECT_FALSE(fs::exists(out / "Other/second.bin"));
  EXPECT_EQ(read_file(out / "Other/second.bin.partial"), slice(image, 8192, 1 << 20));
}

// Each test recovers carved files from a HeldVolume, its reads held while
// the second file is copied.
class RecoveryInterruptedInAFile : public ::testing::Test {
 protected:
  void SetUp() override {
    KD_REQUIRE_ROOT();
    vol_ = std::make_unique<HeldVolume>();
    if (!vol_->device.available()) GTEST_SKIP() << vol_->device.error();
    ASSERT_TRUE(vol_->device.ok()) << vol_->device.error();
    ASSERT_TRUE(vol_->hold());
  }
  std::unique_ptr<HeldVolume> vol_;
};

bool first_file_reported(BridgeClient& bridge) {
  return bridge.wait_for_event("recovery-event", [](const Json& p) { return p["type"] == "FileDone"; }).has_value();
}

// The bridge killed while the second of two files is being copied: the
// first, reported saved, is whole under its name; the second is nowhere
// under its name, only as the temporary file it was being written to.
// Before, it stayed cut short under its own name.
TEST_F(RecoveryInterruptedInAFile, KilledWhileAFileIsCopied) {
  HeldVolume& vol = *vol_;
  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  TempDir root;
  const fs::path out = root / "out";
  const fs::path partial = out / "Other/c1.bin.partial";
  std::thread run([&] { (void)bridge.invoke("recover_files", args(vol.device.node(), out.string(), HeldVolume::files(2))); });
  const bool held = vol.device.wait_for_held_read();
  const bool reported = held && first_file_reported(bridge);
  const bool writing = reported && eventually_30s([&] { return fs::exists(partial) && fs::file_size(partial) > 0; });
  // The bridge ends once its held read is let go.
  ::kill(bridge.pid(), SIGKILL);
  vol.device.release();
  bridge.kill_now();
  run.join();
  ASSERT_TRUE(held) << "no read reached the held part of file 1";
  ASSERT_TRUE(reported && writing);

  EXPECT_EQ(read_file(out / "Other/c0.bin"), vol.bytes(0));
  EXPECT_FALSE(fs::exists(out / "Other/c1.bin"));
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_LT(fs::file_size(partial), HeldVolume::size(1));
  EXPECT_EQ(files_below(out), (std::set<std::string>{"Other/c0.bin", "Other/c1.bin.partial"}));
}

// Runs recover_files of the held volume's six files into dest, and calls
// pull_away once the first file is reported saved, while the second is
// being copied.  Gives the answer and the events.
struct CutRun {
  Expected<Json, std::string> answer = unexpected(std::string());
  std::vector<Json> events;
  std::set<std::string> done;  // the names reported saved
};
CutRun recover_while(BridgeClient& bridge, HeldVolume& vol, const fs::path& dest,
                     const std::function<void()>& pull_away) {
  bridge.clear_events();
  CutRun r;
  std::thread run([&] { r.answer = bridge.invoke("recover_files", args(vol.device.node(), dest.string(), HeldVolume::files(6))); });
  const bool held = vol.device.wait_for_held_read();
  const bool reported = held && first_file_reported(bridge);
  if (reported) pull_away();
  vol.device.release();
  run.join();
  EXPECT_TRUE(held) << "no read reached the held part of file 1";
  EXPECT_TRUE(reported);
  r.events = recovery_events(bridge);
  for (const Json& e : r.events) {
    if (e["type"] == "FileDone") r.done.insert(e["data"]["name"].get<std::string>());
  }
  return r;
}

// The answer names the destination that went; the first file is counted
// saved, the one being copied failed.
void expect_stopped(const CutRun& r, const fs::path& dest) {
  ASSERT_FALSE(r.answer);
  EXPECT_EQ(r.answer.error(), "the destination folder \"" + dest.string() +
                                  "\" is gone (unmounted, moved or removed); the recovery stopped there");
  EXPECT_EQ(r.done, (std::set<std::string>{"Other/c0.bin"}));
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.back(), Json::parse(R"({"type":"Finished","data":{"succeeded":1,"failed":1}})"));
}

// Each file reported saved, whole, and nothing else (no temporary file).
void expect_exactly_the_saved(const fs::path& where, const CutRun& r, const HeldVolume& vol) {
  EXPECT_EQ(files_below(where), r.done);
  for (const std::string& name : r.done) {
    const size_t i = std::stoul(name.substr(std::string("Other/c").size()));
    EXPECT_EQ(read_file(where / name), vol.bytes(i)) << name;
  }
}

// A FUSE destination (exFAT on its image) lazily unmounted one file into the
// run: every later file would go where nobody can see it.  Before, all were
// reported saved and none was at the path.
TEST_F(RecoveryInterruptedInAFile, ALazilyUnmountedDestinationStopsTheRun) {
  KD_REQUIRE_TOOL("mkfs.exfat");
  KD_REQUIRE_TOOL("mount.exfat-fuse");
  LoopVolume target("truncate -s 64M \"$IMG\"; mkfs.exfat \"$IMG\" >/dev/null");
  ASSERT_TRUE(target.error.empty()) << target.error;
  ASSERT_TRUE(target.mount_it());
  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  const fs::path dest = target.mount / "out";
  const CutRun r = recover_while(bridge, *vol_, dest, [&] {
    target.mounted = run_command("umount -l " + shell_quote(target.mount), 20).exit_code != 0;
  });
  ASSERT_FALSE(target.mounted);
  expect_stopped(r, dest);
  // Once the run let go of it, the file system is read again: what was
  // reported saved is there, whole, and nothing more.
  ASSERT_TRUE(eventually_30s([&] { return run_command("fuser -s " + shell_quote(target.device), 10).exit_code != 0; }));
  ASSERT_TRUE(target.mount_it());
  expect_exactly_the_saved(dest, r, *vol_);
}

// The destination folder renamed away one file into the run: the files
// reported saved before are in the folder where it went, whole; none was
// reported saved after; nothing is made again at the old path.
TEST_F(RecoveryInterruptedInAFile, AMovedDestinationStopsTheRun) {
  TempDir root;
  const fs::path dest = root / "out", moved = root / "moved";
  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  const CutRun r = recover_while(bridge, *vol_, dest, [&] { fs::rename(dest, moved); });
  expect_stopped(r, dest);
  EXPECT_FALSE(fs::exists(dest));
  expect_exactly_the_saved(moved, r, *vol_);
}

// A request whose file fails makes no folder: neither the destination nor
// the file's recorded folders stay.  A folder left by it, named like a file
// of a later recovery, used to make that file "name (2)".
TEST_F(RecoveryInterrupted, AFailedRequestLeavesNoFolderBehind) {
  const LoopVolume& vol = *vol_;
  RecordingEventSink scan_sink;
  ASSERT_TRUE(run_scan_on_thread(scan_sink, {vol.device, 0, fs::file_size(vol.image), false}, false, make_cancel_flag()));
  std::optional<Json> entry;
  for (const auto& e : decode_scan(scan_sink).entries) {
    if (!e["is_dir"].get<bool>() && e["size"].get<uint64_t>() > 0) entry = e;
  }
  ASSERT_TRUE(entry);
  const std::string name = (*entry)["name"];
  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  TempDir root;
  const fs::path dest = root / "new" / "out";
  // Recorded under a folder named like the file, and no cluster to read.
  auto failed = bridge.invoke(
      "recover_files",
      args(vol.device, dest.string(),
           Json::array({{{"source", "ExfatDirectory"}, {"record_number", 1}, {"name", "other.bin"},
                         {"path", "\\dir\\" + name}, {"size", 10}}})));
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(*failed, 0);
  EXPECT_FALSE(fs::exists(root / "new"));
  fs::create_directories(dest);
  ASSERT_TRUE(bridge.invoke("recover_files",
                            args(vol.device, dest.string(),
                                 Json::array({{{"source", "ExfatDirectory"}, {"record_number", 1}, {"name", "other.bin"},
                                               {"path", "\\dir\\" + name}, {"size", 10}}}))));
  EXPECT_TRUE(fs::is_directory(dest));  // the user's own folder stays
  EXPECT_TRUE(fs::is_empty(dest));
  auto real = bridge.invoke("recover_files",
                            args(vol.device, dest.string(),
                                 Json::array({{{"source", (*entry)["source"]}, {"record_number", (*entry)["record_number"]},
                                               {"name", name}, {"path", "\\dir"}, {"size", (*entry)["size"]}}})));
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(*real, 1);
  EXPECT_EQ(files_below(dest), (std::set<std::string>{"dir/" + name}));
}

// Any text argument holding a NUL would name another path than the one
// given once a system call cuts it there: every such call is refused with
// the place of the NUL, and nothing is made.
TEST(CallRefusals, ANulInAnyPathOrNameIsRefused) {
  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  TempDir root;
  const std::string nul("\0", 1);
  const std::string base = (root / "de").string();
  const Json item = {{"source", "Carved"}, {"record_number", 0}, {"name", "a.bin"}, {"path", ""}, {"size", 1}};
  Json bad_item = item;
  bad_item["name"] = "a" + nul + ".bin";
  // A list long enough to be read from its text as the run goes.
  Json long_list = Json::array();
  for (int i = 0; i < 140; ++i) {
    Json it = item;
    it["padding"] = std::string(8000, 'p');
    long_list.push_back(i == 7 ? bad_item : it);
  }
  struct Row {
    std::string cmd;
    Json args;
    std::string key, place;
  };
  const Row rows[] = {
      {"recover_files", args("/dev/null", base + nul + "st", Json::array({item})), "destDir", "destDir"},
      {"recover_files", args("/dev/null", base, Json::array({item, bad_item})), "files", "files[1].name"},
      {"recover_files", args("/dev/null", base, long_list), "files", "files[7]"},
      {"forensic_verify_log", {{"logPath", base + "/audit.log" + nul + "junk"}}, "logPath", "logPath"},
      {"forensic_acquire",
       {{"request",
         {{"volumePath", "/dev/null"}, {"destDir", base + nul + "x"},
          {"case", {{"caseNumber", "N-1"}, {"examiner", "e"}, {"legalAuthority", "l"}, {"notes", ""}}}}}},
       "request", "request.destDir"},
      {"get_file_preview",
       {{"volumePath", "/dev/null"}, {"recordNumber", 5}, {"size", 1}, {"name", "a" + nul + ".jpg"}, {"source", "NtfsMft"}},
       "name", "name"},
      {"recover_alternate_stream",
       {{"volumePath", "/dev/null"}, {"recordNumber", 5}, {"fileName", "a.txt"}, {"streamName", "s" + nul},
        {"destDir", base}, {"confirmSameVolume", false}},
       "streamName", "streamName"},
      {"list_partitions", {{"devicePath", "/dev/loop0" + nul + "p1"}}, "devicePath", "devicePath"},
      {"plugin:dialog|open", {{"options", {{"directory", true}, {"defaultPath", base + nul}}}}, "options",
       "options.defaultPath"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cmd + " " + r.place);
    auto answer = bridge.invoke(r.cmd, r.args);
    ASSERT_FALSE(answer) << json_dump(*answer);
    EXPECT_EQ(answer.error(), "invalid args `" + r.key + "` for command `" + r.cmd + "`: `" + r.place +
                                  "` holds a NUL character, which no path or name may hold");
  }
  EXPECT_TRUE(fs::is_empty(root.path()));
}

// A request of more than a megabyte of text is read file by file while the
// files are recovered: an item that is no file to recover fails alone (a
// small request with it is refused whole, before anything is done).
TEST_F(RecoveryInterrupted, ALargeRequestIsReadAsItIsUsed) {
  const LoopVolume& vol = *vol_;
  const Bytes& image = image_;
  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  Json files = Json::array();
  for (uint64_t i = 0; i < 120; ++i) {
    Json it = {{"source", "Carved"}, {"record_number", i * 4096}, {"name", "f" + std::to_string(i) + ".bin"},
               {"path", ""}, {"size", 4096}, {"note", std::string(10000, 'n')}};
    if (i == 3) it.erase("size");
    files.push_back(std::move(it));
  }
  ASSERT_GT(json_dump(files).size(), size_t{1} << 20);
  TempDir out;
  bridge.clear_events();
  auto answer = bridge.invoke("recover_files", args(vol.device, out.path().string(), files));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, 119);
  const auto events = recovery_events(bridge);
  ASSERT_EQ(events.size(), 2 * 120 + 1u);
  EXPECT_EQ(events[6], Json::parse(R"({"type":"FileFailed","data":{"record_number":0,"name":"",)"
                                   R"("error":"file 4 of the request cannot be read: missing field `size`"}})"));
  EXPECT_EQ(events[7], Json::parse(R"({"type":"Progress","data":{"completed":4,"total":120}})"));
  for (uint64_t i = 0; i < 120; ++i) {
    if (i == 3) continue;
    EXPECT_EQ(read_file(out / ("Other/f" + std::to_string(i) + ".bin")), slice(image, i * 4096, 4096)) << i;
  }

  // The same request with its last item cut short is refused whole, with
  // the parser's reason, before anything is written: its text is checked
  // to the end before the run starts.
  TempDir other;
  std::string text = json_dump(Json{{"cmd", "recover_files"},
                                    {"args", args(vol.device, (other / "out").string(), files)}});
  const size_t last = text.rfind("}]");
  ASSERT_NE(last, std::string::npos);
  text.erase(last, 1);
  bridge.clear_events();
  const HttpReply refused = bridge.post("/invoke", text, {});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.find(R"({"code":"invalid_argument","err":"invalid request body: parse error at line 1)"), 0u)
      << refused.body;
  EXPECT_FALSE(fs::exists(other / "out"));
  EXPECT_TRUE(recovery_events(bridge).empty());
}

}  // namespace
}  // namespace kd::testing
