// The scan commands end to end through the test bridge, on a loop device
// holding an MBR disk: a FAT16 volume made by the fixture script (with a
// carvable file in the partition's tail, past the file system's end) and a
// partition of zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "testing/carve_fixtures.h"
#include "common/crypto.h"
#include "testing/scan_test_support.h"
#include "testing/bridge_client.h"
#include "testing/held_device.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using testing::BridgeClient;
using testing::run_command;
using testing::shell_quote;

constexpr uint64_t kPart1 = 2048 * 512ull;  // byte offset of the FAT partition
constexpr uint64_t kPart1Size = 20480 * 512ull;
constexpr uint64_t kPart2 = 22528 * 512ull;  // a partition of zeros
constexpr uint64_t kPart2Size = 4096 * 512ull;
constexpr uint64_t kCarvedAt = 9 * 1024 * 1024ull;  // within partition 1, past its 8 MiB file system

// Attaches an image (or the byte range of one partition of it) read-only as
// a loop device; detached on destruction.  Partitions get loop devices of
// their own because not every kernel here makes partition nodes for loops.
struct LoopDisk {
  std::string dev;
  std::string error;
  explicit LoopDisk(const std::filesystem::path& image, uint64_t offset = 0, uint64_t size = 0) {
    std::string range;
    if (size) range = " -o " + std::to_string(offset) + " --sizelimit " + std::to_string(size);
    auto r = run_command("losetup -f --show -r" + range + " " + shell_quote(image.string()), 20);
    if (r.exit_code != 0) {
      error = r.output;
      return;
    }
    dev = r.output.substr(0, r.output.find('\n'));
  }
  ~LoopDisk() {
    if (!dev.empty()) run_command("losetup -d " + shell_quote(dev), 20);
  }
};

struct Disk {
  testing::TempDir dir;
  std::filesystem::path image, manifest;
  std::string error;
};

// image: 14 MiB MBR disk; p1 (10 MiB, type 6) holds the FAT16 fixture, p2
// (2 MiB) is zeros.
std::unique_ptr<Disk> make_disk() {
  auto d = std::make_unique<Disk>();
  d->image = d->dir / "disk.img";
  d->manifest = d->dir / "fat16.tsv";
  const auto fat = d->dir / "fat16.img";
  const auto script = testing::source_dir() / "engine/src/fat/testdata/make_fat_fixture.sh";
  auto r = run_command(script.string() + " 16 " + shell_quote(fat) + " " + shell_quote(d->manifest), 120);
  if (r.exit_code != 0) {
    d->error = r.output;
    return d;
  }
  r = run_command("truncate -s 14M " + shell_quote(d->image) + " && printf '%s\\n' 'label: dos' " +
                      "'start=2048,size=20480,type=6' 'start=22528,size=4096,type=83' | sfdisk -q " +
                      shell_quote(d->image) + " && dd if=" + shell_quote(fat) + " of=" + shell_quote(d->image) +
                      " bs=512 seek=2048 conv=notrunc status=none",
                  30);
  if (r.exit_code != 0) {
    d->error = r.output;
    return d;
  }
  const auto icns = carve_test::make_icns();
  std::fstream f(d->image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(kPart1 + kCarvedAt));
  f.write(reinterpret_cast<const char*>(icns.data()), static_cast<std::streamsize>(icns.size()));
  return d;
}

testing::DecodedScan scan_events(const BridgeClient& bridge) {
  RecordingEventSink sink;
  for (const auto& ev : bridge.events()) {
    if (ev.name == "scan-event") sink.emit(ev.name, ev.payload.dump());
  }
  return testing::decode_scan(sink);
}

// The order every recognised FAT scan keeps: Started "filesystem" first,
// Finished last and once, and a "deep_scan" Started only when asked.
void expect_fat_sequence(const testing::DecodedScan& s, bool deep) {
  ASSERT_GE(s.types.size(), 3u);
  EXPECT_EQ(s.types.front(), "Started");
  EXPECT_EQ(s.events.front()["data"]["phase"], "filesystem");
  EXPECT_EQ(s.types.back(), "Finished");
  EXPECT_EQ(s.count("Finished"), 1u);
  EXPECT_EQ(s.count("Error"), 0u);
  EXPECT_EQ(s.count("Started"), deep ? 2u : 1u);
  bool seen_progress = false;
  for (const auto& t : s.types) seen_progress = seen_progress || t == "Progress";
  EXPECT_TRUE(seen_progress);
}

TEST(ScanCommands, ScanDiskAndLostVolumeOnALoopDevice) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("mkfs.fat");
  KD_REQUIRE_TOOL("sfdisk");
  auto disk = make_disk();
  ASSERT_TRUE(disk->error.empty()) << disk->error;
  LoopDisk loop(disk->image), part1(disk->image, kPart1, kPart1Size),
      part2(disk->image, kPart2, kPart2Size);
  ASSERT_TRUE(loop.error.empty() && part1.error.empty() && part2.error.empty())
      << loop.error << part1.error << part2.error;
  const auto rows = testing::read_manifest(disk->manifest);

  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  ASSERT_TRUE(bridge.invoke("set_scan_speed_limit", {{"mbPerSec", 2048}}));
  // A cancel with no scan running is overwritten by the next scan.
  auto c = bridge.invoke("cancel_scan");
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->is_null());

  {  // Quick scan of the partition: exactly the deleted entries.
    bridge.clear_events();
    auto r = bridge.invoke("scan_disk", {{"volumePath", part1.dev}, {"deepScan", false}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    const auto s = scan_events(bridge);
    expect_fat_sequence(s, false);
    testing::expect_entries_match_manifest(s, rows);
  }
  {  // Deep scan: the carved file in the partition's tail is added.
    bridge.clear_events();
    auto r = bridge.invoke("scan_disk", {{"volumePath", part1.dev}, {"deepScan", true}});
    ASSERT_TRUE(r) << r.error();
    const auto s = scan_events(bridge);
    expect_fat_sequence(s, true);
    ASSERT_EQ(s.entries.size(), rows.size() + 1);
    const Json& carved = s.entries.back();
    EXPECT_EQ(carved["source"], "Carved");
    EXPECT_EQ(carved["record_number"], kCarvedAt);
    EXPECT_EQ(s.events.back()["data"]["entries_found"], s.entries.size() - 2);  // less the two folders
  }
  {  // The same volume named as a lost volume inside the disk: the same
     // deleted entries, and its existing files too.
    bridge.clear_events();
    Json ref = {{"devicePath", loop.dev}, {"offset", kPart1}, {"size", kPart1Size}};
    auto r = bridge.invoke("scan_lost_volume", {{"volume", ref}, {"deepScan", false}});
    ASSERT_TRUE(r) << r.error();
    auto s = scan_events(bridge);
    expect_fat_sequence(s, false);
    const size_t all = s.entries.size();
    std::erase_if(s.entries, [](const Json& e) { return !e["deleted"].get<bool>(); });
    testing::expect_entries_match_manifest(s, rows);
    EXPECT_GT(all, s.entries.size() + 40);  // \Docs alone holds 37 existing files
  }
  {  // A partition of zeros: the quick scan sends one Error, and the same
     // text as the answer; the deep scan carves it and finishes.
    bridge.clear_events();
    auto r = bridge.invoke("scan_disk", {{"volumePath", part2.dev}, {"deepScan", false}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(kUnsupportedFilesystemText));
    const auto s = scan_events(bridge);
    ASSERT_EQ(s.types, std::vector<std::string>{"Error"});
    EXPECT_EQ(s.events[0]["data"], r.error());
    bridge.clear_events();
    auto deep = bridge.invoke("scan_disk", {{"volumePath", part2.dev}, {"deepScan", true}});
    ASSERT_TRUE(deep) << deep.error();
    const auto carved = scan_events(bridge);
    EXPECT_EQ(carved.events.front()["data"]["phase"], "deep_scan");
    EXPECT_EQ(carved.types.back(), "Finished");
  }
  {  // The whole disk, partition table and all: its deep scan carves every
     // byte of it; a quick scan of it finds no file system.
    bridge.clear_events();
    auto r = bridge.invoke("scan_disk", {{"volumePath", loop.dev}, {"deepScan", true}});
    ASSERT_TRUE(r) << r.error();
    const auto s = scan_events(bridge);
    EXPECT_EQ(s.events.front()["data"]["phase"], "deep_scan");
    EXPECT_EQ(s.events.front()["data"]["total_bytes"], std::filesystem::file_size(disk->image));
    EXPECT_EQ(s.types.back(), "Finished");
    bridge.clear_events();
    auto quick = bridge.invoke("scan_disk", {{"volumePath", loop.dev}, {"deepScan", false}});
    ASSERT_FALSE(quick);
    EXPECT_EQ(quick.error(), std::string(kUnsupportedFilesystemText));
  }
  {  // A lost volume whose boot sector is no supported file system.
    bridge.clear_events();
    Json ref = Json::array({loop.dev, kPart2, kPart2Size});
    auto r = bridge.invoke("scan_lost_volume", {{"volume", ref}, {"deepScan", false}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(kUnsupportedFilesystemText));
  }
}

// A disk whose three volumes (FAT32, exFAT, NTFS) lost their table entries:
// each scanned as a lost volume lists its existing files (not deleted, the
// score of an intact file, none of the file system's own), and they come
// back byte for byte through recover_files.
TEST(ScanCommands, LostVolumesListTheirExistingFilesAndRecoverThem) {
  KD_REQUIRE_ROOT();
  for (const char* tool : {"mkfs.fat", "mcopy", "sfdisk", "mkfs.exfat", "mount.exfat-fuse", "mkntfs", "ntfs-3g"}) {
    KD_REQUIRE_TOOL(tool);
  }
  testing::TempDir dir;
  const auto image = dir / "disk.img", manifest = dir / "files.tsv";
  auto made = run_command((testing::source_dir() / "engine/src/scan/testdata/make_lost_volumes_disk.sh").string() +
                              " " + shell_quote(image) + " " + shell_quote(manifest),
                          120);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  struct Row {
    std::string path, sha256;
    uint64_t size = 0;
  };
  std::map<std::tuple<std::string, uint64_t, uint64_t>, std::vector<Row>> volumes;
  {
    std::ifstream in(manifest);
    std::string fs, path, sha;
    uint64_t offset = 0, size = 0, bytes = 0;
    while (std::getline(in, fs, '\t') && in >> offset >> size && in.ignore() && std::getline(in, path, '\t') &&
           in >> bytes && in.ignore() && std::getline(in, sha)) {
      volumes[{fs, offset, size}].push_back({path, sha, bytes});
    }
  }
  ASSERT_EQ(volumes.size(), 3u);
  LoopDisk loop(image);
  ASSERT_TRUE(loop.error.empty()) << loop.error;
  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  ASSERT_TRUE(bridge.invoke("set_scan_speed_limit", {{"mbPerSec", 2048}}));

  for (const auto& [key, rows] : volumes) {
    const auto& [fs, offset, size] = key;
    SCOPED_TRACE(fs);
    const Json ref = {{"devicePath", loop.dev}, {"offset", offset}, {"size", size}};
    bridge.clear_events();
    auto r = bridge.invoke("scan_lost_volume", {{"volume", ref}, {"deepScan", false}});
    ASSERT_TRUE(r) << r.error();
    const auto s = scan_events(bridge);
    ASSERT_EQ(s.count("Finished"), 1u);
    size_t existing_files = 0;
    for (const auto& e : s.entries) {
      if (e["deleted"].get<bool>()) continue;
      EXPECT_EQ(e["recoverability_score"], 100) << e["path"];
      EXPECT_FALSE(e["name"].get<std::string>().starts_with("$")) << e["path"];
      existing_files += !e["is_dir"].get<bool>();
    }
    EXPECT_EQ(existing_files, rows.size());
    if (fs == "fat32") {
      const Json* gone = s.find_entry("\\_ONE.BIN");
      ASSERT_NE(gone, nullptr);
      EXPECT_TRUE((*gone)["deleted"].get<bool>());
    }
    Json files = Json::array();
    for (const auto& row : rows) {
      const Json* e = s.find_entry(row.path);
      ASSERT_NE(e, nullptr) << row.path;
      EXPECT_FALSE((*e)["deleted"].get<bool>()) << row.path;
      EXPECT_EQ((*e)["size"], row.size) << row.path;
      files.push_back({{"source", (*e)["source"]}, {"record_number", (*e)["record_number"]}, {"name", (*e)["name"]},
                       {"path", (*e)["path"]}, {"size", (*e)["size"]}});
    }
    testing::TempDir out;
    auto rec = bridge.invoke("recover_files", {{"volumePath", loop.dev}, {"destDir", out.path().string()},
                                               {"files", files}, {"confirmSameVolume", false}, {"lostVolume", ref}});
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(*rec, rows.size());
    for (const auto& row : rows) {
      std::string rel = row.path.substr(1);
      std::replace(rel.begin(), rel.end(), '\\', '/');
      EXPECT_EQ(to_hex(sha256(testing::read_file(out.path() / rel))), row.sha256) << row.path;
    }
  }
}

TEST(ScanCommands, CancelDuringTheDeepScanStillEndsWithFinished) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("mkfs.fat");
  testing::TempDir dir;
  const auto image = dir / "fat.img";
  auto mk = run_command("truncate -s 36M " + shell_quote(image) + " && mkfs.fat -F 32 " + shell_quote(image) +
                            " >/dev/null",
                        30);
  ASSERT_EQ(mk.exit_code, 0) << mk.output;
  testing::HeldDevice dev(image);
  if (!dev.available()) GTEST_SKIP() << dev.error();
  ASSERT_TRUE(dev.ok()) << dev.error();

  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  ASSERT_TRUE(bridge.invoke("set_scan_speed_limit", {{"mbPerSec", 2048}}));
  // The file-system pass reads the volume's start (its FATs and root
  // folder); the carving pass reads it all in order and stands still 32 MiB
  // in, where the cancel comes.  After the cancel the search for deleted
  // folders' clusters still reads the part of the data area the carve did
  // not reach (a stopped scan keeps what the quick scan finds): the hold is
  // near the end, so that little is left for it.
  ASSERT_TRUE(dev.hold({32 << 20, 1 << 20}));
  std::optional<Expected<Json, std::string>> answer;
  std::thread scan([&] {
    answer = bridge.invoke("scan_disk", {{"volumePath", dev.node()}, {"deepScan", true}});
  });
  // The scan runs at idle CPU priority: on a busy machine it may take a
  // while to get going, hence the generous wait.
  const bool held = dev.wait_for_held_read(std::chrono::minutes(5));
  const bool deep = held && bridge.wait_for_event("scan-event", [](const Json& p) {
    return p["type"] == "Started" && p["data"]["phase"] == "deep_scan";
  });
  auto c = bridge.invoke("cancel_scan");
  dev.release();
  scan.join();
  ASSERT_TRUE(held) << "no read reached the volume's 33rd MiB";
  ASSERT_TRUE(deep) << "the held read came before the deep scan: " << dev.log();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
  EXPECT_TRUE((*answer)->is_null());
  const auto s = scan_events(bridge);
  EXPECT_EQ(s.types.back(), "Finished");
  EXPECT_EQ(s.count("Finished"), 1u);
}

TEST(ScanCommands, MalformedArgumentsStartNoScan) {
  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  struct Case {
    const char* cmd;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"scan_disk", {{"volumePath", "/dev/null"}}, "command scan_disk missing required key deepScan"},
      {"scan_disk", {{"volumePath", 7}, {"deepScan", false}}, nullptr},
      {"scan_lost_volume", {{"volume", Json::array({"/dev/null", 0})}, {"deepScan", false}},
       "invalid args `volume` for command `scan_lost_volume`: invalid length 2, expected struct LostVolumeRef "
       "with 3 elements"},
      {"scan_lost_volume", {{"volume", {{"devicePath", "/dev/null"}, {"offset", 0}, {"size", 1}}}},
       "command scan_lost_volume missing required key deepScan"},
  };
  for (const auto& c : cases) {
    auto r = bridge.invoke(c.cmd, c.args);
    ASSERT_FALSE(r) << c.cmd;
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_TRUE(scan_events(bridge).types.empty());
}

}  // namespace
}  // namespace kd
