// The disk commands end to end: the test bridge on this machine, with a disk
// image attached read-only as a loop device.
#include <gtest/gtest.h>

#include <tuple>

#include "testing/bridge_client.h"
#include "testing/disk_images.h"
#include "testing/loop_device.h"
#include "testing/test_support.h"

namespace kd::testing {
namespace {

constexpr uint64_t S = 512;

class DiskCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!is_root()) return;
    for (const auto& t : disk_image_tools()) {
      if (!have_tool(t)) return;
    }
    if (!disk_images().error.empty()) return;
    loop_ = new LoopDevice(disk_images().mbr);
    bridge_ = new BridgeClient();
    mnt_ = new TempDir();
  }
  static void TearDownTestSuite() {
    delete bridge_;
    delete loop_;  // unmounts, then detaches
    delete mnt_;
    bridge_ = nullptr;
    loop_ = nullptr;
    mnt_ = nullptr;
  }
  void SetUp() override {
    KD_REQUIRE_ROOT();
    KD_REQUIRE_DISK_IMAGES();
    ASSERT_TRUE(loop_->ok()) << loop_->error();
    ASSERT_TRUE(bridge_->ok()) << bridge_->start_error();
  }

  static Json disks() {
    auto r = bridge_->invoke("list_disks");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json::array();
  }
  static Json disk_named(const Json& list, const std::string& path) {
    for (const auto& d : list) {
      if (d["device_path"] == path) return d;
    }
    return nullptr;
  }
  // The disk holding the file system mounted at "/".
  static Json system_disk(const Json& list) {
    for (const auto& d : list) {
      if (d["is_system_disk"] == true) return d;
    }
    return nullptr;
  }

  static LoopDevice* loop_;
  static BridgeClient* bridge_;
  static TempDir* mnt_;
};
LoopDevice* DiskCommands::loop_ = nullptr;
BridgeClient* DiskCommands::bridge_ = nullptr;
TempDir* DiskCommands::mnt_ = nullptr;

TEST_F(DiskCommands, ListDisksShowsTheMachineDiskAndTheLoopDevice) {
  const Json list = disks();
  const Json sys = system_disk(list);
  ASSERT_FALSE(sys.is_null()) << json_dump(list);
  bool root_volume = false;
  for (const auto& v : sys["volumes"]) {
    if (v["drive_letter"] == "/") {
      root_volume = true;
      EXPECT_EQ(v["is_in_use"], true);
      EXPECT_GT(v["size_bytes"].get<uint64_t>(), 0u);
    }
  }
  EXPECT_TRUE(root_volume) << json_dump(sys);

  const Json loop = disk_named(list, loop_->node());
  ASSERT_FALSE(loop.is_null()) << json_dump(list);
  EXPECT_EQ(loop["bus"], "FileBackedVirtual");
  EXPECT_EQ(loop["size_bytes"], 64u << 20);
  EXPECT_EQ(loop["is_system_disk"], false);
  struct Vol {
    int number;
    const char* fs;
    Json serial;
    const char* label;
  } want[] = {{1, "Ntfs", nullptr, nullptr},  // mkntfs picks a random serial
              {2, "Fat32", "3232-3232", "FATTHIRTY2"},
              {5, "Fat16", "1616-1616", "Local Disk"},
              {6, "Fat16", "1212-1212", "Local Disk"},  // FAT12 is listed with FAT16
              {7, "ExFat", nullptr, "Local Disk"}};
  const Json& vols = loop["volumes"];
  ASSERT_EQ(vols.size(), std::size(want)) << json_dump(loop);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vols[i]["volume_path"], loop_->partition(want[i].number));
    EXPECT_EQ(vols[i]["filesystem"], want[i].fs);
    EXPECT_EQ(vols[i]["disk_index"], loop["index"]);
    if (!want[i].serial.is_null()) {
      EXPECT_EQ(vols[i]["serial_number"], want[i].serial);
    }
    if (want[i].label) {
      EXPECT_EQ(vols[i]["label"], want[i].label);
    }
  }
}

TEST_F(DiskCommands, DiskDetailsAnswersTheUnsupportedBusRecord) {
  const Json list = disks();
  auto loop = bridge_->invoke("disk_details", {{"devicePath", loop_->node()}});
  ASSERT_TRUE(loop) << loop.error();
  EXPECT_EQ((*loop)["disk"]["device_path"], loop_->node());
  EXPECT_EQ((*loop)["smart"],
            Json::parse(R"({"kind":"unavailable","reason":"bus_not_supported","detail":"FileBackedVirtual"})"));
  EXPECT_EQ((*loop)["smart_warnings"], Json::array());

  const Json sys = system_disk(list);
  if (!sys.is_null() && sys["bus"] == "Virtual") {  // a virtio disk, as on the CI machines
    auto d = bridge_->invoke("disk_details", {{"devicePath", sys["device_path"]}});
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ((*d)["smart"],
              Json::parse(R"({"kind":"unavailable","reason":"bus_not_supported","detail":"Virtual"})"));
  }
  auto none = bridge_->invoke("disk_details", {{"devicePath", loop_->node() + "/"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "disk not found");
}

TEST_F(DiskCommands, ListPartitionsAndFindLostVolumesOnTheLoopDevice) {
  ASSERT_TRUE(bridge_->invoke("set_scan_speed_limit", {{"mbPerSec", 2048}}));
  auto parts = bridge_->invoke("list_partitions", {{"devicePath", loop_->node()}});
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 5u) << json_dump(*parts);
  EXPECT_EQ((*parts)[0], Json::parse(R"({"index":1,"scheme":"mbr","offset":1048576,"length":10485760,)"
                                     R"("typeCode":"0x07","typeName":"NTFS / exFAT","name":"",)"
                                     R"("logical":false,"filesystem":"Ntfs"})"));
  EXPECT_EQ((*parts)[4]["offset"], 65536 * S);
  EXPECT_EQ((*parts)[4]["logical"], true);
  EXPECT_EQ((*parts)[4]["filesystem"], "ExFat");

  bridge_->clear_events();
  auto lost = bridge_->invoke("find_lost_volumes", {{"devicePath", loop_->node()}});
  ASSERT_TRUE(lost) << lost.error();
  // Each candidate with its marks: whether a table entry starts there, and
  // for the NTFS backup boot sector the volume it belongs to.
  std::vector<std::tuple<uint64_t, std::string, bool, Json>> got;
  for (const auto& c : *lost) {
    got.emplace_back(c["offset"].get<uint64_t>(), c["kind"].get<std::string>(),
                     c["inPartitionTable"].get<bool>(), c["backupOf"]);
  }
  const std::vector<std::tuple<uint64_t, std::string, bool, Json>> want = {
      {2048 * S, "Ntfs", true, nullptr}, {22527 * S, "Ntfs", false, 2048 * S},
      {22528 * S, "Fat32", true, nullptr}, {45056 * S, "Fat16", true, nullptr},
      {55296 * S, "Fat12", true, nullptr}, {65536 * S, "ExFat", true, nullptr}};
  EXPECT_EQ(got, want) << json_dump(*lost);
  EXPECT_EQ((*lost)[0], Json::parse(R"({"offset":1048576,"kind":"Ntfs","bytesPerSector":512,"sizeBytes":10485248,)"
                                    R"("inPartitionTable":true,"backupOf":null})"));
  // Progress arrived before the answer, the last one with the whole disk.
  std::vector<Json> progress;
  for (const auto& e : bridge_->events()) {
    if (e.name == "lost-volume-progress") progress.push_back(e.payload);
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), Json::parse(R"({"done":67108864,"total":67108864})"));
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(progress[i - 1]["done"].get<uint64_t>(), progress[i]["done"].get<uint64_t>());
  }

  // Only enumerated disks are read.
  for (const std::string& bad : {loop_->partition(1), std::string("/dev/zero"), disk_images().mbr.string()}) {
    SCOPED_TRACE(bad);
    auto p = bridge_->invoke("list_partitions", {{"devicePath", bad}});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "unknown disk " + bad);
    auto l = bridge_->invoke("find_lost_volumes", {{"devicePath", bad}});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "unknown disk " + bad);
  }
  auto missing = bridge_->invoke("find_lost_volumes", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command find_lost_volumes missing required key devicePath");
}

TEST_F(DiskCommands, SameVolumeThroughRealMounts) {
  KD_REQUIRE_TOOL("ntfs-3g");
  const auto mp = mnt_->path() / "ntfs";
  ASSERT_EQ(loop_->mount("ntfs-3g -o ro", loop_->partition(1), mp), "");
  // The FUSE mount shows as the volume's mount point.
  const Json loop = disk_named(disks(), loop_->node());
  ASSERT_FALSE(loop.is_null());
  EXPECT_EQ(loop["volumes"][0]["drive_letter"], mp.string());
  EXPECT_GT(loop["volumes"][0]["size_bytes"].get<uint64_t>(), 0u);

  const Json sys = system_disk(disks());
  ASSERT_FALSE(sys.is_null());
  struct Case {
    std::string volume, dest;
    bool same;
  } cases[] = {
      {loop_->partition(1), (mp / "sub" / "new").string(), true},   // FUSE mount of that partition
      {mp.string() + "\\", (mp / "x").string(), true},               // named by its mount point
      {loop_->partition(2), (mp / "x").string(), false},             // other partition
      {loop_->partition(2), (mnt_->path() / "out").string(), false}, // the host disk, not the image
      {"/", "/no-such-folder/out", true},                            // the root volume by its mount point
      {sys["device_path"].get<std::string>(), "/", true},
      {"/etc", "/proc", true},  // not a volume: fail closed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume + " -> " + c.dest);
    auto r = bridge_->invoke("is_same_volume", {{"volumePath", c.volume}, {"destDir", c.dest}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.same);
  }
  auto elevated = bridge_->invoke("requires_elevation");
  ASSERT_TRUE(elevated) << elevated.error();
  EXPECT_EQ(*elevated, false);  // the tests run as root
}

TEST_F(DiskCommands, SetScanSpeedLimitTakesAnyMegabyteCountAndRefusesOthers) {
  // Out-of-range counts are clamped, not refused (the stored values are
  // checked by the dispatcher's tests); what is no unsigned count is refused.
  struct Case {
    Json mb;
    const char* error;  // nullptr: answered null
  } cases[] = {
      {0, nullptr},
      {5000, nullptr},
      {Json(UINT64_MAX), nullptr},
      {-1, "invalid args `mbPerSec` for command `set_scan_speed_limit`: invalid value: integer `-1`, expected u64"},
      {1.5, "invalid args `mbPerSec` for command `set_scan_speed_limit`: invalid type: floating point `1.5`, expected u64"},
      {80, nullptr},  // last: the other tests of the suite read at the usual limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mb.dump());
    auto r = bridge_->invoke("set_scan_speed_limit", {{"mbPerSec", c.mb}});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, nullptr);
    }
  }
}

}  // namespace
}  // namespace kd::testing
