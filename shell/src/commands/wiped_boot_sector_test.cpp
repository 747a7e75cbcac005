// Camera cards whose volume's first sector was zeroed, made by the real tools
// (ui/tests/e2e/fixtures/make_camera_card.sh: FAT32 with mtools, exFAT with
// exfat-fuse, NTFS with ntfs-3g, on an MBR disk), end to end through the test
// bridge: the deleted folder's photos are listed under their names and
// folder and come back byte for byte from the volume as the disk list shows
// it, and again from the lost-volume candidate found from the backup boot
// sector; with the backup zeroed too, a deep scan of the listed volume
// carves every one of them back.  An NTFS file system shorter than its
// partition keeps its copy where the partition does not end: the volume as
// listed is not recognised, the lost-volume search still finds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>

#include "testing/bridge_client.h"
#include "testing/loop_device.h"
#include "testing/scan_test_support.h"
#include "testing/test_support.h"

namespace kd::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kPhotos = 40;
constexpr uint64_t kVolumeStart = 2048 * 512ull;

struct Card {
  const char* name;
  const char* fs;          // the fixture script's FS
  const char* kind;        // the volume's file system
  const char* folder;      // the deleted folder's path as the scan gives it
  bool first_letter_lost;  // a deleted FAT short name loses its first letter
  std::vector<const char*> tools;
  // The file system's sectors when shorter than its partition: its copy is
  // then not in the partition's last sector, and only the lost-volume search
  // (which reads every sector) finds it.
  int fs_sectors = 0;
};

const Card kCards[] = {
    {"fat32", "fat32", "Fat32", "\\DCIM\\_00CANON", true, {"mkfs.fat", "mcopy"}},
    {"exfat", "exfat", "ExFat", "\\DCIM\\100CANON", false, {"mkfs.exfat", "mount.exfat-fuse"}},
    {"ntfs", "ntfs", "Ntfs", "\\DCIM\\100CANON", false, {"mkntfs", "ntfs-3g"}},
    {"ntfs_shorter_than_its_partition", "ntfs", "Ntfs", "\\DCIM\\100CANON", false, {"mkntfs", "ntfs-3g"}, 81920},
};

void PrintTo(const Card& c, std::ostream* os) { *os << c.name; }

// The SHA-256 of every file under a folder, by its path relative to it.
std::map<std::string, std::string> hashes_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = sha256_file_hex(e.path());
  }
  return out;
}

DecodedScan scan_events(const BridgeClient& bridge) {
  RecordingEventSink sink;
  for (const auto& ev : bridge.events()) {
    if (ev.name == "scan-event") sink.emit(ev.name, ev.payload.dump());
  }
  return decode_scan(sink);
}

Json request_of(const Json& e) {
  return {{"source", e["source"]}, {"record_number", e["record_number"]}, {"name", e["name"]},
          {"path", e["path"]},     {"size", e["size"]}};
}

// Scans (quick) and checks that the deleted folder holds exactly the photos
// written, under their names; gives the requests that recover them.
Json photos_listed(BridgeClient& bridge, const Card& card, const std::string& cmd, const Json& args,
                   const std::map<std::string, std::string>& written) {
  bridge.clear_events();
  auto r = bridge.invoke(cmd, args);
  EXPECT_TRUE(r) << r.error();
  const auto s = scan_events(bridge);
  EXPECT_EQ(s.count("Finished"), 1u);
  bool marked = false;
  for (const auto& ev : s.events) {
    if (ev["type"] == "Started") marked |= ev["data"].value("boot_sector_backup", false);
  }
  EXPECT_TRUE(marked) << cmd;
  Json files = Json::array();
  for (const auto& [name, sha] : written) {
    std::string listed = name;
    if (card.first_letter_lost) listed[0] = '_';
    const Json* e = s.find_entry(std::string(card.folder) + "\\" + listed);
    EXPECT_NE(e, nullptr) << cmd << " " << listed;
    if (!e) continue;
    EXPECT_TRUE((*e)["deleted"].get<bool>()) << listed;
    files.push_back(request_of(*e));
  }
  return files;
}

// Recovers the requests and checks each photo came back equal, in its folder.
void expect_recovered(BridgeClient& bridge, const Card& card, Json args, const Json& files,
                      const std::map<std::string, std::string>& written) {
  TempDir out;
  args["destDir"] = out.path().string();
  args["files"] = files;
  args["confirmSameVolume"] = false;
  auto rec = bridge.invoke("recover_files", args);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(*rec, kPhotos);
  std::string folder = std::string(card.folder).substr(1);
  std::replace(folder.begin(), folder.end(), '\\', '/');
  std::map<std::string, std::string> want;
  for (const auto& [name, sha] : written) {
    std::string listed = name;
    if (card.first_letter_lost) listed[0] = '_';
    want[folder + "/" + listed] = sha;
  }
  EXPECT_EQ(hashes_under(out.path()), want);
}

class WipedBootSector : public ::testing::TestWithParam<Card> {};

TEST_P(WipedBootSector, DeletedPhotosComeBackThroughTheBackupAndByCarving) {
  KD_REQUIRE_ROOT();
  for (const char* tool : {"sfdisk", "cjpeg", "python3", "losetup", "partx"}) KD_REQUIRE_TOOL(tool);
  const Card& card = GetParam();
  for (const char* tool : card.tools) KD_REQUIRE_TOOL(tool);
  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  ASSERT_TRUE(bridge.invoke("set_scan_speed_limit", {{"mbPerSec", 2048}}));
  const fs::path script = source_dir() / "ui/tests/e2e/fixtures/make_camera_card.sh";
  {
    TempDir dir;
    const fs::path image = dir / "card.img", written_dir = dir / "written";
    fs::create_directory(written_dir);
    const auto make = [&](int wipe) {
      return run_command("FS=" + std::string(card.fs) + " WIPE_BOOT=" + std::to_string(wipe) +
                             (card.fs_sectors ? " FS_SECTORS=" + std::to_string(card.fs_sectors) : std::string()) +
                             " KEEP_DIR=" + shell_quote(written_dir.string()) + " " + shell_quote(script.string()) +
                             " " + shell_quote(image.string()) + " " + std::to_string(kPhotos) + " 2>&1",
                         180);
    };
    const auto made = make(1);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    std::map<std::string, std::string> written;
    for (const auto& [name, sha] : hashes_under(written_dir)) written[name] = sha;
    ASSERT_EQ(written.size(), static_cast<size_t>(kPhotos));

    {
      LoopDevice loop(image);
      ASSERT_TRUE(loop.ok()) << loop.error();
      const std::string volume = loop.partition(1);
      // The volume as the disk list shows it: its file system, marked.
      auto disks = bridge.invoke("list_disks");
      ASSERT_TRUE(disks) << disks.error();
      Json listed;
      for (const auto& d : *disks) {
        if (d["device_path"] != loop.node()) continue;
        for (const auto& v : d["volumes"]) {
          if (v["volume_path"] == volume) listed = v;
        }
      }
      ASSERT_TRUE(listed.is_object()) << json_dump(*disks);
      if (card.fs_sectors) {
        EXPECT_EQ(listed["filesystem"], "Unknown");
        EXPECT_EQ(listed["boot_sector_backup"], false);
      } else {
        EXPECT_EQ(listed["filesystem"], card.kind);
        EXPECT_EQ(listed["boot_sector_backup"], true);
        const Json files =
            photos_listed(bridge, card, "scan_disk", {{"volumePath", volume}, {"deepScan", false}}, written);
        expect_recovered(bridge, card, {{"volumePath", volume}}, files, written);
      }

      // The lost-volume search gives the volume at its real start, from its
      // backup; scanned and recovered as such.
      auto lost = bridge.invoke("find_lost_volumes", {{"devicePath", loop.node()}});
      ASSERT_TRUE(lost) << lost.error();
      Json candidate;
      for (const auto& c : *lost) {
        if (c["offset"] == kVolumeStart) candidate = c;
      }
      ASSERT_TRUE(candidate.is_object()) << json_dump(*lost);
      EXPECT_EQ(candidate["fromBackup"], true);
      EXPECT_EQ(candidate["kind"], card.kind);
      const Json ref = {{"devicePath", loop.node()}, {"offset", kVolumeStart}, {"size", candidate["sizeBytes"]}};
      const Json again = photos_listed(bridge, card, "scan_lost_volume", {{"volume", ref}, {"deepScan", false}}, written);
      expect_recovered(bridge, card, {{"volumePath", loop.node()}, {"lostVolume", ref}}, again, written);
    }

    // The backup zeroed too: nothing names the volume, carving finds every
    // photo.
    fs::remove_all(written_dir);
    fs::create_directory(written_dir);
    const auto wiped = make(2);
    ASSERT_EQ(wiped.exit_code, 0) << wiped.output;
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok()) << loop.error();
    const std::string volume = loop.partition(1);
    auto quick = bridge.invoke("scan_disk", {{"volumePath", volume}, {"deepScan", false}});
    ASSERT_FALSE(quick);
    EXPECT_EQ(quick.error(), std::string(kUnsupportedFilesystemText));
    bridge.clear_events();
    auto deep = bridge.invoke("scan_disk", {{"volumePath", volume}, {"deepScan", true}});
    ASSERT_TRUE(deep) << deep.error();
    const auto s = scan_events(bridge);
    Json carved = Json::array();
    for (const auto& e : s.entries) {
      if (e["source"] == "Carved") carved.push_back(request_of(e));
    }
    TempDir out;
    auto rec = bridge.invoke("recover_files", {{"volumePath", volume}, {"destDir", out.path().string()},
                                               {"files", carved}, {"confirmSameVolume", false}});
    ASSERT_TRUE(rec) << rec.error();
    std::multiset<std::string> got, want;
    for (const auto& [path, sha] : hashes_under(out.path())) got.insert(sha);
    for (const auto& [name, sha] : hashes_under(written_dir)) want.insert(sha);
    ASSERT_EQ(want.size(), static_cast<size_t>(kPhotos));
    EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end()))
        << got.size() << " carved files do not hold every photo";
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, WipedBootSector, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<Card>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kd::testing
