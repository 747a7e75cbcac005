// The disk commands end to end: the test bridge on this machine, with a disk
// image attached read-only as a loop device.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "common/crypto.h"
#include "testing/bridge_client.h"
#include "testing/disk_images.h"
#include "testing/loop_device.h"
#include "testing/test_support.h"

namespace kd::testing {
namespace {

// Runs the disk commands through a real bridge against real loop devices, in two arrangements. The
// DiskCommands fixture shares one partitioned image, one bridge and one mount folder between its
// tests, so a mount or a speed limit set by one test is still there for the next. The
// UnexposedPartitions test builds an image of its own, attaches it without partition nodes and
// takes each volume from listing through scan and recovery to preview. Expected offsets are
// written as sector numbers times this sector size.
constexpr uint64_t S = 512;

class DiskCommands : public ::testing::Test {
 protected:
  // Each early return leaves the three pointers null. SetUp makes the same checks before it uses
  // them, so a new condition added here needs its counterpart there.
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
    // The order matters: the bridge goes before the device it reads, and the mount folder goes
    // last, because a volume may still be mounted inside it until the loop device has been
    // deleted.
    delete bridge_;
    delete loop_;  // unmounts, then detaches
    delete mnt_;
    bridge_ = nullptr;
    loop_ = nullptr;
    mnt_ = nullptr;
  }
  void SetUp() override {
    // These checks must stand before the assertions below, which dereference pointers that are
    // null when root rights, tools or images are lacking.
    KD_REQUIRE_ROOT();
    KD_REQUIRE_DISK_IMAGES();
    ASSERT_TRUE(loop_->ok()) << loop_->error();
    ASSERT_TRUE(bridge_->ok()) << bridge_->start_error();
  }

  // A failed listing is recorded as a test failure and becomes an empty array, so callers end at
  // their own check for a null disk instead of reading an error as a value.
  static Json disks() {
    auto r = bridge_->invoke("list_disks");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json::array();
  }
  // Returns JSON null when no disk has exactly this path; callers check is_null() before they
  // index the result.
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
  // 64 << 20 is 67,108,864 bytes, the whole image and not the sum of its partitions.
  EXPECT_EQ(loop["size_bytes"], 64u << 20);
  EXPECT_EQ(loop["is_system_disk"], false);
  // One row for each expected volume, in listing order. The numbers jump from 2 to 5 because an
  // MBR keeps 1 to 4 for its primary slots and counts logical partitions from 5; the extended
  // partition that contains them is not listed as a volume. A null serial or label means that the
  // value is not compared.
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
  // Has to be an assertion that stops the test, since the loop below indexes vols by the rows of
  // want.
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

// A bus without SMART support is no error: the command succeeds, and the smart field says why
// there is no health data, with the bus name as its detail.
TEST_F(DiskCommands, DiskDetailsAnswersTheUnsupportedBusRecord) {
  const Json list = disks();
  auto loop = bridge_->invoke("disk_details", {{"devicePath", loop_->node()}});
  ASSERT_TRUE(loop) << loop.error();
  EXPECT_EQ((*loop)["disk"]["device_path"], loop_->node());
  EXPECT_EQ((*loop)["smart"],
            Json::parse(R"({"kind":"unavailable","reason":"bus_not_supported","detail":"FileBackedVirtual"})"));
  EXPECT_EQ((*loop)["smart_warnings"], Json::array());

  const Json sys = system_disk(list);
  // The system disk depends on the machine, so this part runs only where its bus is one with a
  // known answer.
  if (!sys.is_null() && sys["bus"] == "Virtual") {  // a virtio disk, as on the CI machines
    auto d = bridge_->invoke("disk_details", {{"devicePath", sys["device_path"]}});
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ((*d)["smart"],
              Json::parse(R"({"kind":"unavailable","reason":"bus_not_supported","detail":"Virtual"})"));
  }
  // Device paths are compared as text: with a trailing slash the same device is no longer a known
  // disk.
  auto none = bridge_->invoke("disk_details", {{"devicePath", loop_->node() + "/"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "disk not found");
}

TEST_F(DiskCommands, ListPartitionsAndFindLostVolumesOnTheLoopDevice) {
  // The search below reads the whole 64 MiB, so the limit is raised first. It is a setting of the
  // shared bridge and outlasts this test.
  ASSERT_TRUE(bridge_->invoke("set_scan_speed_limit", {{"mbPerSec", 2048}}));
  auto parts = bridge_->invoke("list_partitions", {{"devicePath", loop_->node()}});
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 5u) << json_dump(*parts);
  // The offset is sector 2048 * 512 and the length 20480 * 512. The file system reports 10,485,248
  // bytes, one sector less than its partition, because NTFS keeps its backup boot sector in the
  // last one.
  EXPECT_EQ((*parts)[0], Json::parse(R"({"index":1,"scheme":"mbr","offset":1048576,"length":10485760,)"
                                     R"("typeCode":"0x07","typeName":"NTFS / exFAT","name":"",)"
                                     R"("logical":false,"filesystem":"Ntfs","fsSizeBytes":10485248})"));
  // The fifth entry is a logical partition, yet its offset counts from the start of the disk, not
  // from the extended partition.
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
  // Ordered by offset, and the comparison depends on that order. Sector 22527 is 2048 + 20480 - 1,
  // the last of the NTFS partition: its backup boot sector is found as a candidate of its own that
  // no table entry starts at, pointing back to sector 2048. The volume at 55296 is named Fat12
  // here, although the disk list calls it Fat16.
  const std::vector<std::tuple<uint64_t, std::string, bool, Json>> want = {
      {2048 * S, "Ntfs", true, nullptr}, {22527 * S, "Ntfs", false, 2048 * S},
      {22528 * S, "Fat32", true, nullptr}, {45056 * S, "Fat16", true, nullptr},
      {55296 * S, "Fat12", true, nullptr}, {65536 * S, "ExFat", true, nullptr}};
  EXPECT_EQ(got, want) << json_dump(*lost);
  EXPECT_EQ((*lost)[0], Json::parse(R"({"offset":1048576,"kind":"Ntfs","bytesPerSector":512,"sizeBytes":10485248,)"
                                    R"("inPartitionTable":true,"backupOf":null,"fromBackup":false})"));
  // Progress arrived before the answer, the last one with the whole disk.
  std::vector<Json> progress;
  for (const auto& e : bridge_->events()) {
    if (e.name == "lost-volume-progress") progress.push_back(e.payload);
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), Json::parse(R"({"done":67108864,"total":67108864})"));
  // Starts at 1 because each report is compared with the one before it. Equal values are allowed;
  // only a step backwards fails.
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(progress[i - 1]["done"].get<uint64_t>(), progress[i]["done"].get<uint64_t>());
  }

  // Only enumerated disks are read.
  for (const std::string& bad : {loop_->partition(1), std::string("/dev/zero"), disk_images().mbr.string()}) {
    // A partition node, a device that is no disk and the image file itself: root could open all
    // three, so the refusal has to come from the list of known disks and not from a failed open.
    SCOPED_TRACE(bad);
    auto p = bridge_->invoke("list_partitions", {{"devicePath", bad}});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "unknown disk " + bad);
    auto l = bridge_->invoke("find_lost_volumes", {{"devicePath", bad}});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "unknown disk " + bad);
  }
  // An empty argument object is refused while the arguments are being read, before a job is
  // started.
  auto missing = bridge_->invoke("find_lost_volumes", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command find_lost_volumes missing required key devicePath");
}

TEST_F(DiskCommands, SameVolumeThroughRealMounts) {
  KD_REQUIRE_TOOL("ntfs-3g");
  const auto mp = mnt_->path() / "ntfs";
  // mount() returns an empty string on success and the error text otherwise, so a failure shows
  // its cause in the test output.
  ASSERT_EQ(loop_->mount("ntfs-3g -o ro", loop_->partition(1), mp), "");
  // The FUSE mount shows as the volume's mount point.
  const Json loop = disk_named(disks(), loop_->node());
  ASSERT_FALSE(loop.is_null());
  EXPECT_EQ(loop["volumes"][0]["drive_letter"], mp.string());
  EXPECT_GT(loop["volumes"][0]["size_bytes"].get<uint64_t>(), 0u);

  const Json sys = system_disk(disks());
  ASSERT_FALSE(sys.is_null());
  // Volumes are named in several ways: by partition node, by mount point with a trailing
  // backslash, by "/" and by a whole disk. A destination need not exist yet: /no-such-folder/out
  // still counts as lying on the root volume.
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
    // Held as Json so that one table can carry a negative number, a fraction and the largest
    // 64-bit count unchanged to the bridge.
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

namespace kd::testing {
namespace {

namespace fs = std::filesystem;

// A disk image whose MBR holds NTFS, FAT32 and exFAT partitions, each with
// one file written and deleted by the file system's own tools.
struct TableDisk {
  // Holds the image and the part files, so a TableDisk has to outlive any loop device attached to
  // its image.
  TempDir dir;
  fs::path image;
  std::vector<uint8_t> content;  // of the deleted file, the same on each volume
  // Empty when every step worked, otherwise the first failing command with its output.
  std::string error;
};

// FAT32 needs 65,525 clusters for mtools to take it as FAT32: 36 MiB.
constexpr uint64_t kNtfsAt = 2048 * 512ull, kFatAt = 22528 * 512ull, kExfatAt = 96256 * 512ull;
// The partitions follow one another without gaps: 2048 + 20480 = 22528, 22528 + 73728 = 96256, and
// the last ends at sector 116736 of the image's 131072. The same numbers stand in the sfdisk input
// and the part file sizes of make_table_disk, and all of them must change together.
constexpr uint64_t kPartSize = 20480 * 512ull, kFatSize = 73728 * 512ull;

// Returns an empty string on success, so a result can be stored directly as the error state.
std::string sh(const std::string& cmd) {
  auto r = run_command(cmd, 60);
  return r.exit_code == 0 ? std::string() : cmd + ": " + r.output;
}

// Builds each file system in a part file of its own, where the tools need no partition offset, and
// then copies the parts into their places in the partitioned image. Errors do not throw; the
// caller has to check the error field before using the image.
std::unique_ptr<TableDisk> make_table_disk() {
  auto d = std::make_unique<TableDisk>();
  const fs::path D = d->dir.path();
  d->image = D / "card.img";
  // Long enough to cover many clusters: 293 of them on the FAT32 volume with its 512-byte
  // clusters. A recovery that takes a wrong cluster therefore does not match.
  d->content = pseudo_random_bytes(150'000, 7);
  const fs::path file = D / "holiday.jpg";
  write_file(file, d->content);
  const auto q = [](const fs::path& p) { return shell_quote(p.string()); };
  const fs::path n = D / "n.part", f = D / "f.part", e = D / "e.part", mnt = D / "mnt";
  fs::create_directories(mnt);
  std::string err;
  // Keeps the first error and turns every later step into a no-op, so the reported command is the
  // one that really failed.
  auto step = [&](const std::string& cmd) {
    if (err.empty()) err = sh(cmd);
  };
  // printf repeats its format for each argument, which gives sfdisk one line for the label and one
  // for each partition. NTFS and exFAT share type 7, so the table alone cannot tell the two apart.
  step("truncate -s 64M " + q(d->image) + " && printf '%s\\n' 'label: dos' 'start=2048,size=20480,type=7' " +
       "'start=22528,size=73728,type=c' 'start=96256,size=20480,type=7' | sfdisk -q " + q(d->image));
  // NTFS: written and deleted through ntfs-3g on the part file.
  step("truncate -s 10M " + q(n) + " && mkntfs -q -F -Q -L 'Travel NTFS' " + q(n) + " >/dev/null 2>&1");
  // The sync has to come before the rm: data still in a cache when the file is deleted might never
  // reach the volume, and there would be nothing to recover. The umount completes the part file
  // before it is copied.
  step("ntfs-3g " + q(n) + " " + q(mnt) + " && cp " + q(file) + " " + q(mnt) + " && sync && rm " +
       q(mnt / "holiday.jpg") + " && umount " + q(mnt));
  // FAT32 with mtools.
  step("truncate -s 36M " + q(f) + " && mkfs.fat -F 32 -s 1 -n TRAVELFAT " + q(f) + " >/dev/null 2>&1");
  // mtools works on the image file directly, so no mount is needed; the variable turns off its
  // check of the disk geometry.
  step("MTOOLS_SKIP_CHECK=1 mcopy -i " + q(f) + " " + q(file) + " ::/HOLIDAY.JPG && MTOOLS_SKIP_CHECK=1 mdel -i " +
       q(f) + " ::/HOLIDAY.JPG");
  // exFAT through FUSE over a writable loop device, detached after.
  step("truncate -s 10M " + q(e) + " && mkfs.exfat -L 'Travel exF' " + q(e) + " >/dev/null");
  // losetup is run outside step() because its output is needed, so the check for earlier errors is
  // made here by hand.
  if (err.empty()) {
    auto attach = run_command("losetup -f --show " + q(e), 30);
    // losetup --show prints the node it took, followed by a line break that must not become part
    // of the path.
    std::string node = attach.output.substr(0, attach.output.find('\n'));
    if (attach.exit_code != 0) {
      err = "losetup: " + attach.output;
    } else {
      step("mount.exfat-fuse " + shell_quote(node) + " " + q(mnt));
      if (err.empty()) {
        step("cp " + q(file) + " " + q(mnt) + " && sync && rm " + q(mnt / "holiday.jpg") + " && sync");
        // Called directly and not through step(), which does nothing after an error: a failed copy
        // would otherwise leave the volume mounted.
        run_command("umount " + q(mnt), 60);
      }
      // Runs whether or not the steps above worked, so that no loop device stays attached to the
      // part file.
      run_command("losetup -d " + shell_quote(node), 30);
    }
  }
  // dd counts seek in blocks of 512 bytes, hence the division: the FAT32 part at byte 11,534,336
  // goes to block 22528. Without conv=notrunc, dd would cut the image off behind the part it
  // writes.
  for (const auto& [part, at] : {std::pair{n, kNtfsAt}, std::pair{f, kFatAt}, std::pair{e, kExfatAt}}) {
    step("dd if=" + q(part) + " of=" + q(d->image) + " bs=512 seek=" + std::to_string(at / 512) +
         " conv=notrunc status=none");
  }
  d->error = err;
  return d;
}

// The image attached without partition nodes (as the kernel here attaches
// every loop device): its volumes come from the table, named DISK@OFFSET,
// and every command works on them.
TEST(UnexposedPartitions, ListedScannedAndRecoveredThroughTheBridge) {
  KD_REQUIRE_ROOT();
  for (const char* t : {"sfdisk", "mkntfs", "ntfs-3g", "mkfs.fat", "mcopy", "mdel", "mkfs.exfat", "mount.exfat-fuse"}) {
    KD_REQUIRE_TOOL(t);
  }
  // Declared before the loop device and so destroyed after it: the image is detached before its
  // folder is removed.
  auto disk = make_table_disk();
  ASSERT_EQ(disk->error, "");
  LoopDevice loop(disk->image, false);
  ASSERT_TRUE(loop.ok()) << loop.error();
  // Guards the premise of the test: if the kernel had made partition nodes, the volumes would not
  // have to come from the table.
  ASSERT_FALSE(fs::exists(loop.partition(1)));
  BridgeClient bridge;
  ASSERT_TRUE(bridge.ok()) << bridge.start_error();
  ASSERT_TRUE(bridge.invoke("set_scan_speed_limit", {{"mbPerSec", 2048}}));

  auto list = bridge.invoke("list_disks");
  ASSERT_TRUE(list) << list.error();
  Json d;
  for (const auto& x : *list) {
    if (x["device_path"] == loop.node()) d = x;
  }
  ASSERT_FALSE(d.is_null()) << json_dump(*list);
  EXPECT_EQ(d["model"], "card.img");
  struct Want {
    uint64_t at, size;
    const char* fs;
    const char* label;
  } want[] = {{kNtfsAt, kPartSize, "Ntfs", "Travel NTFS"},
              {kFatAt, kFatSize, "Fat32", "TRAVELFAT"},
              {kExfatAt, kPartSize, "ExFat", "Travel exF"}};
  ASSERT_EQ(d["volumes"].size(), std::size(want)) << json_dump(d);
  for (size_t i = 0; i < std::size(want); ++i) {
    const Json& v = d["volumes"][i];
    // The offset is in bytes and decimal, so the FAT32 volume on /dev/loop3 would be
    // /dev/loop3@11534336.
    const std::string path = loop.node() + "@" + std::to_string(want[i].at);
    SCOPED_TRACE(path);
    EXPECT_EQ(v["volume_path"], path);
    EXPECT_EQ(v["drive_letter"], nullptr);
    EXPECT_EQ(v["filesystem"], want[i].fs);
    EXPECT_EQ(v["label"], want[i].label);
    EXPECT_EQ(v["size_bytes"], want[i].size);
    EXPECT_EQ(v["disk_index"], d["index"]);
    // The deleted file's room is free again; the file system's own files are not.
    const uint64_t free = v["free_bytes"].get<uint64_t>();
    // Wide bounds, because each file system takes a different share for its own structures. What
    // matters is that the value is plausible: above half the volume and below all of it.
    EXPECT_GT(free, want[i].size / 2);
    EXPECT_LT(free, want[i].size);

    // Scanned and the deleted file recovered byte for byte.
    bridge.clear_events();
    auto scan = bridge.invoke("scan_disk", {{"volumePath", path}, {"deepScan", false}});
    ASSERT_TRUE(scan) << scan.error();
    Json item;
    for (const auto& e : bridge.events()) {
      if (e.name != "scan-event" || e.payload["type"] != "EntryBatch") continue;
      for (const auto& x : e.payload["data"]) {
        // Matched by size and not by name, because deleting a file on FAT overwrites the first
        // character of its short name.
        if (x["size"] == disk->content.size() && x["deleted"] == true && x["is_dir"] == false) item = x;
      }
    }
    ASSERT_FALSE(item.is_null()) << "the deleted file was not found";
    TempDir out;
    // source and record_number go back exactly as the scan reported them; together with the volume
    // path they tell the recovery which file is meant.
    const Json files = Json::array({{{"source", item["source"]}, {"record_number", item["record_number"]},
                                     {"name", item["name"]}, {"path", item["path"]}, {"size", item["size"]}}});
    auto rec = bridge.invoke("recover_files", {{"volumePath", path}, {"destDir", out.path().string()},
                                              {"files", files}, {"confirmSameVolume", false}});
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(*rec, 1);
    // Searches the whole destination tree, so the test does not depend on the folder or name the
    // recovery chose, and demands exactly one identical copy.
    size_t exact = 0;
    for (const auto& f : fs::recursive_directory_iterator(out.path())) {
      if (f.is_regular_file() && read_file(f.path()) == disk->content) ++exact;
    }
    EXPECT_EQ(exact, 1u);
    // The preview reads the same source.
    auto preview = bridge.invoke("get_file_preview", {{"volumePath", path}, {"recordNumber", item["record_number"]},
                                                      {"size", item["size"]}, {"name", item["name"]},
                                                      {"source", item["source"]}});
    ASSERT_TRUE(preview) << preview.error();
    // Compared as a std::string because fs is a char pointer, and == on two pointers would compare
    // addresses. Of the three file systems only NTFS has alternate streams.
    if (want[i].fs == std::string("Ntfs")) {
      auto streams = bridge.invoke("list_streams", {{"volumePath", path}, {"recordNumber", item["record_number"]}});
      ASSERT_TRUE(streams) << streams.error();
      ASSERT_FALSE(streams->empty()) << json_dump(*streams);
    }
    // A folder on this machine's own disk is not on the image.
    auto same = bridge.invoke("is_same_volume", {{"volumePath", path}, {"destDir", out.path().string()}});
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, false);
  }

  // An acquisition of a table partition images exactly that partition.
  {
    TempDir cases;
    const std::string path = loop.node() + "@" + std::to_string(kFatAt);
    auto m = bridge.invoke("forensic_acquire",
                           {{"request", {{"volumePath", path}, {"destDir", cases.path().string()},
                                         {"case", {{"caseNumber", "C-1"}, {"examiner", "E"},
                                                   {"legalAuthority", "L"}, {"notes", ""}}}}}});
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ((*m)["sourceLen"], kFatSize);
    const auto img = read_file(disk->image);
    // Cuts bytes 11,534,336 up to 49,283,072 out of the image file. Their hash equals the
    // acquisition's only if that began and ended exactly at the partition's bounds.
    const std::vector<uint8_t> part(img.begin() + kFatAt, img.begin() + kFatAt + kFatSize);
    EXPECT_EQ((*m)["sha256"], to_hex(sha256(part)));
  }

  // Only partitions the table lists, and only within the disk.
  for (const std::string& bad : {loop.node() + "@1048577", loop.node() + "@0", loop.node() + "@" + std::to_string(1ull << 40),
                                 loop.node() + "@" + std::to_string(kFatAt) + "0", loop.node() + "@-1"}) {
    // In turn: one byte past the NTFS start, the partition table's own sector, 1 TiB on a 64 MiB
    // disk, the FAT32 offset with a digit added (115,343,360, past the end) and a negative number.
    // The fourth shows that a valid offset as a mere prefix is not enough.
    SCOPED_TRACE(bad);
    auto s = bridge.invoke("scan_disk", {{"volumePath", bad}, {"deepScan", false}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "platform error: unknown volume " + bad);
  }
}

}  // namespace
}  // namespace kd::testing
