// The program run as a user without the rights to read disks ("nobody": not
// root, not in the disks' group) reading a loop device through a broker:
// the disk list, a quick scan, a preview, a recovery byte for byte and an
// acquisition, all through descriptors the broker passed.  The brokers: the
// program's device helper (started by the test with root rights, in place
// of pkexec) and udisks2 on a system bus of the test's own.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/crypto.h"
#include "testing/bridge_client.h"
#include "testing/loop_device.h"
#include "testing/test_support.h"
#include "testing/udisks_sandbox.h"

extern char** environ;

namespace kd::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uid_t kNobody = 65534;

void make_reachable(const fs::path& p) {
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                         fs::perms::others_exec);
}

// A folder owned by nobody (the bridge's home and its destinations).
fs::path nobody_folder(const TempDir& parent, const std::string& name) {
  const fs::path p = parent / name;
  fs::create_directories(p);
  EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  return p;
}

// A FAT16 image with two deleted files (a text and 6,000 random bytes), on
// a read-only loop device that only root may open.
struct Evidence {
  TempDir dir;
  fs::path image;
  std::string note = "the quick brown fox jumps over the lazy dog\n";
  Bytes gone = pseudo_random_bytes(6000, 37);
  std::unique_ptr<LoopDevice> loop;
  std::string error;

  Evidence() {
    image = dir / "evidence.img";
    write_file(dir / "note.txt", note);
    write_file(dir / "gone.bin", gone);
    const auto r = run_command(
        "set -e; export MTOOLS_SKIP_CHECK=1; truncate -s 8M " + shell_quote(image.string()) +
            "; mkfs.fat -F 16 -s 1 " + shell_quote(image.string()) + " >/dev/null; mcopy -i " +
            shell_quote(image.string()) + " " + shell_quote((dir / "note.txt").string()) + " ::note.txt; mcopy -i " +
            shell_quote(image.string()) + " " + shell_quote((dir / "gone.bin").string()) + " ::gone.bin; mdel -i " +
            shell_quote(image.string()) + " ::note.txt ::gone.bin",
        60);
    if (r.exit_code != 0) {
      error = r.output;
      return;
    }
    loop = std::make_unique<LoopDevice>(image, false);
    if (!loop->ok()) {
      error = loop->error();
      return;
    }
    ::chown(loop->node().c_str(), 0, 0);
    ::chmod(loop->node().c_str(), 0600);
  }
};

// The bridge as nobody, from a copy nobody can reach (the build folder may
// not be), so that no helper lies beside it.
struct NobodyBridge {
  TempDir dir;
  fs::path home;
  std::unique_ptr<BridgeClient> bridge;

  NobodyBridge(std::map<std::string, std::string> env, int helper_fd = -1) {
    make_reachable(dir.path());
    home = nobody_folder(dir, "home");
    fs::copy_file(KD_TESTBRIDGE_PATH, dir / "kelvadrome-testbridge");
    make_reachable(dir / "kelvadrome-testbridge");
    env["HOME"] = home.string();
    env["XDG_CONFIG_HOME"] = (home / ".config").string();
    env["XDG_DATA_HOME"] = (home / ".local/share").string();
    env["XDG_CACHE_HOME"] = (home / ".cache").string();
    if (!env.contains("DBUS_SYSTEM_BUS_ADDRESS")) env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    if (helper_fd >= 0) env["KD_DEVICE_HELPER_FD"] = std::to_string(helper_fd);
    BridgeLaunch launch;
    launch.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    launch.inherit_fd = helper_fd;
    bridge = std::make_unique<BridgeClient>(env, (dir / "kelvadrome-testbridge").string(), launch);
  }
};

// The device helper with root rights, connected to a socket whose other end
// the bridge inherits.
struct RootHelper {
  struct {
    int fd = -1;
  } program;
  pid_t pid = -1;
  RootHelper() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pair[1], 0);
    char* argv[] = {const_cast<char*>(KD_DEVICE_HELPER_PATH), nullptr};
    if (posix_spawn(&pid, KD_DEVICE_HELPER_PATH, &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(pair[1]);
    program.fd = pair[0];
  }
  ~RootHelper() {
    if (program.fd >= 0) ::close(program.fd);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);  // it ends when its socket closes
  }
};

// Whether a loop device still shows the file (its number may be taken by
// another test's device as soon as it is free).
bool shows(const std::string& name, const fs::path& file) {
  const auto r = run_command("cat /sys/block/" + name + "/loop/backing_file 2>/dev/null", 5);
  return r.output.find(file.string()) != std::string::npos;
}

// Every file under a folder, by size.
std::optional<fs::path> file_of_size(const fs::path& root, uintmax_t size) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.file_size() == size) return e.path();
  }
  return std::nullopt;
}

// The flow a user goes through, through whichever broker the bridge has.
void read_evidence_as_nobody(BridgeClient& bridge, const Evidence& ev, const TempDir& scratch) {
  const std::string dev = ev.loop->node();
  auto elevation = bridge.invoke("requires_elevation");
  ASSERT_TRUE(elevation) << elevation.error();
  EXPECT_EQ(*elevation, false);

  // The disk list reads the volume's boot sector through the broker.
  auto disks = bridge.invoke("list_disks");
  ASSERT_TRUE(disks) << disks.error();
  Json volume = nullptr;
  for (const auto& d : *disks) {
    if (d["device_path"] == dev) {
      ASSERT_EQ(d["volumes"].size(), 1u) << d.dump();
      volume = d["volumes"][0];
    }
  }
  ASSERT_FALSE(volume.is_null()) << dev << " not listed: " << disks->dump();
  EXPECT_EQ(volume["filesystem"], "Fat16");

  // A quick scan finds both deleted files.
  bridge.clear_events();
  auto scan = bridge.invoke("scan_disk", {{"volumePath", volume["volume_path"]}, {"deepScan", false}});
  ASSERT_TRUE(scan) << scan.error();
  std::vector<Json> entries;
  for (const auto& e : bridge.events()) {
    if (e.name == "scan-event" && e.payload["type"] == "EntryBatch") {
      for (const auto& x : e.payload["data"]) entries.push_back(x);
    }
  }
  auto by_size = [&](uint64_t size) -> Json {
    for (const auto& e : entries) {
      if (e["size"] == size && !e["is_dir"].get<bool>()) return e;
    }
    return nullptr;
  };
  const Json note = by_size(ev.note.size());
  const Json gone = by_size(ev.gone.size());
  ASSERT_FALSE(note.is_null()) << Json(entries).dump();
  ASSERT_FALSE(gone.is_null()) << Json(entries).dump();

  // A preview of the text.
  auto preview = bridge.invoke("get_file_preview", {{"volumePath", volume["volume_path"]},
                                                    {"recordNumber", note["record_number"]}, {"size", note["size"]},
                                                    {"name", note["name"]}, {"source", note["source"]}});
  ASSERT_TRUE(preview) << preview.error();
  const std::string url = preview->is_string() ? preview->get<std::string>() : "";
  const size_t comma = url.find(";base64,");
  ASSERT_NE(comma, std::string::npos) << preview->dump();
  Bytes shown;
  ASSERT_TRUE(base64_decode(std::string_view(url).substr(comma + 8), shown));
  EXPECT_EQ(std::string(shown.begin(), shown.end()), ev.note);

  // A recovery, byte for byte, into a folder of the user's.
  const fs::path out = nobody_folder(scratch, "recovered");
  const Json files = Json::array({{{"source", gone["source"]}, {"record_number", gone["record_number"]},
                                   {"name", gone["name"]}, {"path", gone["path"]}, {"size", gone["size"]}}});
  auto recovered = bridge.invoke("recover_files", {{"volumePath", volume["volume_path"]}, {"destDir", out.string()},
                                                   {"files", files}, {"confirmSameVolume", false}});
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(*recovered, 1);
  auto written = file_of_size(out, ev.gone.size());
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(*written), ev.gone);
  struct stat st {};
  ASSERT_EQ(::stat(written->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);  // the user's own file, not root's

  // An acquisition: the image's hash is the device's.
  const fs::path cases = nobody_folder(scratch, "cases");
  auto manifest = bridge.invoke(
      "forensic_acquire",
      {{"request", {{"volumePath", volume["volume_path"]}, {"destDir", cases.string()},
                    {"case", {{"caseNumber", "B-1"}, {"examiner", "E"}, {"legalAuthority", "W"}}}}}});
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ((*manifest)["sha256"], sha256_file_hex(ev.image));
  EXPECT_EQ((*manifest)["verified"], true);
  EXPECT_EQ((*manifest)["unreadable"], Json::array());
}

void require_flow_tools() {
  KD_REQUIRE_ROOT();
  for (const char* t : {"losetup", "mkfs.fat", "mcopy", "setpriv"}) KD_REQUIRE_TOOL(t);
}

TEST(BrokerFlow, NobodyReadsALoopDeviceThroughTheDeviceHelper) {
  require_flow_tools();
  Evidence ev;
  ASSERT_TRUE(ev.error.empty()) << ev.error;
  TempDir scratch;
  make_reachable(scratch.path());
  RootHelper helper;
  ASSERT_GT(helper.pid, 0);
  NobodyBridge nb({}, helper.program.fd);
  ASSERT_TRUE(nb.bridge->ok()) << nb.bridge->start_error();
  read_evidence_as_nobody(*nb.bridge, ev, scratch);
}

// Without any broker: the warning, and a scan that says what failed where.
TEST(BrokerFlow, NobodyWithoutABrokerIsToldWhy) {
  require_flow_tools();
  Evidence ev;
  ASSERT_TRUE(ev.error.empty()) << ev.error;
  NobodyBridge nb({});
  ASSERT_TRUE(nb.bridge->ok()) << nb.bridge->start_error();
  auto elevation = nb.bridge->invoke("requires_elevation");
  ASSERT_TRUE(elevation) << elevation.error();
  EXPECT_EQ(*elevation, true);
  auto scan = nb.bridge->invoke("scan_disk", {{"volumePath", ev.loop->node()}, {"deepScan", false}});
  ASSERT_FALSE(scan);
  EXPECT_NE(scan.error().find("open(" + ev.loop->node() + ") failed: Permission denied"), std::string::npos)
      << scan.error();
  EXPECT_NE(scan.error().find("the device helper is not installed"), std::string::npos) << scan.error();
}

TEST(BrokerFlow, NobodyReadsALoopDeviceThroughUdisks) {
  require_flow_tools();
  if (auto m = UdisksSandbox::missing(); !m.empty()) GTEST_SKIP() << m;
  Evidence ev;
  ASSERT_TRUE(ev.error.empty()) << ev.error;
  UdisksSandbox udisks;
  ASSERT_TRUE(udisks.ok()) << udisks.error();
  ASSERT_TRUE(udisks.knows(ev.loop->node()));
  TempDir scratch;
  make_reachable(scratch.path());
  NobodyBridge nb({{"DBUS_SYSTEM_BUS_ADDRESS", udisks.bus_address()}});
  ASSERT_TRUE(nb.bridge->ok()) << nb.bridge->start_error();
  read_evidence_as_nobody(*nb.bridge, ev, scratch);

  // "Open disk image…": the image attached read-only by udisks2 as nobody's,
  // listed, and detached on request.
  const fs::path copy = scratch / "copy.img";
  fs::copy_file(ev.image, copy);
  make_reachable(copy);
  auto attached = nb.bridge->invoke("attach_disk_image", {{"imagePath", copy.string()}});
  ASSERT_TRUE(attached) << attached.error();
  const std::string node = (*attached)["devicePath"].get<std::string>();
  ASSERT_EQ(node.rfind("/dev/loop", 0), 0u) << node;
  const std::string name = node.substr(5);
  EXPECT_EQ(run_command("cat /sys/block/" + name + "/ro", 5).output, "1\n");
  EXPECT_EQ(*nb.bridge->invoke("list_attached_images"),
            Json::array({{{"devicePath", node}, {"imagePath", copy.string()}}}));
  // Only what it attached: another loop device is refused.
  EXPECT_EQ(nb.bridge->invoke("detach_disk_image", {{"devicePath", ev.loop->node()}}).error(),
            ev.loop->node() + " was not attached by Kelvadrome");
  auto detached = nb.bridge->invoke("detach_disk_image", {{"devicePath", node}});
  ASSERT_TRUE(detached) << detached.error();
  EXPECT_FALSE(shows(name, copy));
  EXPECT_EQ(*nb.bridge->invoke("list_attached_images"), Json::array());

  // Attached images go when the program ends.
  auto again = nb.bridge->invoke("attach_disk_image", {{"imagePath", copy.string()}});
  ASSERT_TRUE(again) << again.error();
  const std::string second = (*again)["devicePath"].get<std::string>().substr(5);
  EXPECT_TRUE(nb.bridge->stop());
  EXPECT_FALSE(shows(second, copy));
}

}  // namespace
}  // namespace kd::testing
