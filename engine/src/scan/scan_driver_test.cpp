/*
 * Scans whole volume images end to end and checks the result, the order and content of the events
 * and, in several tests, the text left on stderr. The helper run writes an image to a temporary
 * file, scans it and hands back all three; tests that need a path of their own call
 * run_scan_on_thread directly and decode the sink themselves. The images are FAT and exFAT volumes
 * built in memory, ranges of zeros with a carvable file dropped in, and volumes made by real
 * tools. The NTFS tests skip themselves when their fixtures or mkntfs are missing.
 */
#include "scan/scan_driver.h"

#include <gtest/gtest.h>

#include "testing/carve_fixtures.h"
#include "exfat/exfat_test_image.h"
#include "fat/fat_test_image.h"
#include "ntfs/testdata/ntfs_fixtures.h"
#include "testing/scan_test_support.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using testing::append;
using testing::short_entry;

// Holds all that one scan left behind, so a test can compare two runs (a whole volume against a
// damaged one) after their files and sinks have gone out of scope.
struct ScanRun {
  Expected<void, std::string> result;
  testing::DecodedScan scan;
  std::string err;
};

// Gives the image as a plain volume from offset 0 over its full length. A cancelled run has its
// flag set before the scan starts, so it shows what a scan still sends when it is stopped at its
// first check, not midway.
ScanRun run(const std::vector<uint8_t>& image, bool deep, bool cancelled = false) {
  testing::TempDir dir;
  const auto path = dir / "volume.img";
  testing::write_file(path, image);
  RecordingEventSink sink;
  auto cancel = make_cancel_flag();
  cancel->store(cancelled);
  ::testing::internal::CaptureStderr();
  // The capture spans the scan alone, so a test may demand an empty err. The result is filled here
  // and the other two members below, because stderr and the sink are complete only once the scan
  // has returned.
  ScanRun r{testing::run_scan_on_thread(sink, VolumeSource{path.string(), 0, image.size(), false}, deep, cancel), {}, {}};
  r.err = ::testing::internal::GetCapturedStderr();
  r.scan = testing::decode_scan(sink);
  return r;
}

// A FAT16 volume with two deleted files: one in the root and one inside the live folder SUB, which
// is found only by following SUB to cluster 2. A quick scan therefore lists 2 files, and a deep
// scan 3 with the carved one.
std::vector<uint8_t> fat_volume() {
  testing::Fat16Image img;
  std::vector<uint8_t> root = short_entry("GONE    TXT", 0x20, 10, 100, 0x5284, 0x6000, true);
  append(root, short_entry("SUB", 0x10, 2, 0));
  img.write_root(root);
  img.write_cluster(2, short_entry("GONE2   TXT", 0x20, 11, 100, 0x5284, 0x6000, true));
  // Ends SUB's chain after one cluster, so the folder is allocated and its walk stops there.
  img.set_fat(2, 0xFFFF);
  // A file the carvers know, in a free cluster.
  const auto icns = carve_test::make_icns();
  // The table test below expects the carved entry to report exactly this byte offset, so the two
  // uses of cluster 200 must change together.
  std::memcpy(&img.bytes[testing::Fat16Image::cluster_at(200)], icns.data(), icns.size());
  return img.bytes;
}

TEST(ScanDriver, UnsupportedVolumeSendsOneErrorAndAnswersTheSameText) {
  // The text is three literals joined together; its fixed length catches a space lost at a seam.
  EXPECT_EQ(kUnsupportedFilesystemText.size(), 202u);
  const ScanRun r = run(std::vector<uint8_t>(1 << 20, 0), false);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), kUnsupportedFilesystemText);
  ASSERT_EQ(r.scan.types, std::vector<std::string>{"Error"});
  EXPECT_EQ(r.scan.events[0]["data"], std::string(kUnsupportedFilesystemText));
  // Searching backwards from position 0 can match only there, so a result of 0 means that the text
  // starts with this prefix. The line count below then shows that one message was written and no
  // more.
  EXPECT_EQ(r.err.rfind("[scan_disk] filesystem detection failed: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// Where nothing is recognised the deep scan carves the whole range, and
// only carves: one Started "deep_scan" over every byte, then Finished.
TEST(ScanDriver, DeepScanOfARangeNothingRecognisesCarvesIt) {
  std::vector<uint8_t> image(2 << 20, 0);
  const auto icns = carve_test::make_icns();
  // The offset is 1,048,576 + 1,536 = 1,050,112: a sector start but not a multiple of 4,096, so
  // the file is found only if the carve looks at sectors inside a cluster step.
  const uint64_t at = (1 << 20) + 3 * 512;
  std::memcpy(image.data() + at, icns.data(), icns.size());
  const ScanRun r = run(image, true);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.scan.count("Started"), 1u);
  EXPECT_EQ(r.scan.count("Finished"), 1u);
  EXPECT_EQ(r.scan.count("Error"), 0u);
  EXPECT_EQ(r.scan.types.back(), "Finished");
  EXPECT_EQ(r.scan.events.front()["data"]["phase"], "deep_scan");
  EXPECT_EQ(r.scan.events.front()["data"]["total_bytes"], image.size());
  ASSERT_EQ(r.scan.entries.size(), 1u);
  EXPECT_EQ(r.scan.entries[0]["source"], "Carved");
  EXPECT_EQ(r.scan.entries[0]["record_number"], at);
  // The carved size has to come from the file's own header, as no directory entry gives it: 8
  // bytes of header, 8 of element header and 300 of data make 316.
  EXPECT_EQ(r.scan.entries[0]["size"], icns.size());
  EXPECT_EQ(r.scan.events.back()["data"]["entries_found"], 1u);
}

// A failed open ends the scan before any pass, so neither Started nor Finished may appear. The end
// of the message depends on the system, so only its start is compared, while the event must match
// the answer in full.
TEST(ScanDriver, DeviceThatCannotBeOpenedSendsOnlyAnError) {
  RecordingEventSink sink;
  auto result = testing::run_scan_on_thread(sink, VolumeSource{"/nonexistent/volume", 0, 0, false}, false, make_cancel_flag());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("failed to open /nonexistent/volume: ", 0), 0u) << result.error();
  const auto scan = testing::decode_scan(sink);
  ASSERT_EQ(scan.types, std::vector<std::string>{"Error"});
  EXPECT_EQ(scan.events[0]["data"], result.error());
}

// For a deep scan that is not cancelled, types is only the start of the expected sequence; for the
// other cases it is the whole of it. Batches of entries are left out of the comparison and checked
// through the file count.
TEST(ScanDriver, FatAndExfatScansEndWithOneFinished) {
  testing::ExfatImage ex;
  ex.write_cluster(2, testing::entry_set({u"gone.bin", false, 10, 700, true}));
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    bool deep, cancelled;
    std::vector<std::string> types;
    uint64_t files;
  };
  const std::vector<std::string> fat_walk = {"Started", "Progress", "Progress"};
  auto with = [](std::vector<std::string> v, std::initializer_list<const char*> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // A cancelled scan counts as a success: it still sends Started and Finished, with 0 files. The
  // cancelled cases ask for a deep scan to show that no second Started follows, so the carve is
  // skipped.
  const Case cases[] = {
      {"FAT", fat_volume(), false, false, with(fat_walk, {"Finished"}), 2},
      // The carving pass sends Progress per chunk of its own.
      {"FAT deep", fat_volume(), true, false, with(fat_walk, {"Started"}), 3},
      {"FAT cancelled before the walk", fat_volume(), true, true, {"Started", "Finished"}, 0},
      {"exFAT", ex.bytes, false, false, {"Started", "Progress", "Finished"}, 1},
      {"exFAT cancelled", ex.bytes, true, true, {"Started", "Finished"}, 0},
  };
  for (const auto& c : cases) {
    const ScanRun r = run(c.image, c.deep, c.cancelled);
    ASSERT_TRUE(r.result) << c.what;
    const auto types = r.scan.types_without_batches();
    if (c.deep && !c.cancelled) {
      // Strictly more, because at least the closing Finished must follow the carve's Started.
      ASSERT_GT(types.size(), c.types.size()) << c.what;
      EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + c.types.size()), c.types);
      EXPECT_EQ(types.back(), "Finished");
      EXPECT_EQ(r.scan.count("Finished"), 1u);
      // One Started from the file system's pass and one from the carve.
      EXPECT_EQ(r.scan.count("Started"), 2u);
    } else {
      EXPECT_EQ(types, c.types) << c.what;
    }
    EXPECT_EQ(r.scan.entries.size(), c.files) << c.what;
    EXPECT_EQ(r.scan.types.back(), "Finished") << c.what;
    EXPECT_EQ(r.scan.events.front()["data"]["phase"], "filesystem") << c.what;
    // Finished counts the files of both passes: 2 from the walk and 1 carved give 3 for the deep
    // FAT case.
    EXPECT_EQ(r.scan.events.back()["data"]["entries_found"], c.files) << c.what;
    EXPECT_TRUE(r.err.empty()) << r.err;
    if (c.deep && !c.cancelled) {
      for (const auto& ev : r.scan.events) {
        if (ev["type"] == "Started" && ev["data"]["phase"] != "filesystem") {
          EXPECT_EQ(ev["data"]["phase"], "deep_scan");
        }
      }
      // The carve runs after the walk, so its only find is the last entry. For a carved file
      // record_number is the byte offset where it starts.
      const Json& carved = r.scan.entries.back();
      EXPECT_EQ(carved["source"], "Carved");
      EXPECT_EQ(carved["record_number"], testing::Fat16Image::cluster_at(200));
    }
  }
}

// A volume whose first sector was wiped scans through the copy of its boot
// sector as it did whole, every Started saying so; with the copy wiped too
// the quick scan is refused.
TEST(ScanDriver, VolumeWhoseFirstSectorIsGoneScansThroughItsBackup) {
  std::string why;
  const auto* ntfs = testing::ntfs_fixtures(&why);
  if (!ntfs) GTEST_SKIP() << why;
  KD_REQUIRE_TOOL("mkfs.fat");
  KD_REQUIRE_TOOL("mcopy");
  KD_REQUIRE_TOOL("mkfs.exfat");
  testing::TempDir dir;
  const auto fat = dir / "fat32.img";
  const auto made = testing::run_command((testing::source_dir() / "engine/src/fat/testdata/make_fat_fixture.sh").string() +
                                             " 32 " + testing::shell_quote(fat.string()) + " " +
                                             testing::shell_quote((dir / "fat32.tsv").string()),
                                         120);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const auto exfat = dir / "exfat.img";
  testing::write_file(exfat, std::vector<uint8_t>(16 << 20, 0));
  ASSERT_EQ(testing::run_command("mkfs.exfat " + testing::shell_quote(exfat.string()) + " 2>&1", 60).exit_code, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    // With 512-byte sectors the copy is sector 6 for FAT32 (byte 3,072), sector 12 for exFAT (byte
    // 6,144) and the last sector of the image for NTFS.
    uint64_t backup;  // where the copy lies
  };
  const std::vector<uint8_t> ntfs_image = testing::read_file(ntfs->base);
  const Case cases[] = {
      {"FAT32", testing::read_file(fat), 6 * 512},
      {"exFAT", testing::read_file(exfat), 12 * 512},
      {"NTFS", ntfs_image, ntfs_image.size() - 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The undamaged scan is the reference: the damaged volume must give equal entries in the same
    // order.
    const ScanRun whole = run(c.image, false);
    ASSERT_TRUE(whole.result) << whole.result.error();
    std::vector<uint8_t> wiped = c.image;
    std::fill_n(wiped.begin(), 512, 0);
    const ScanRun backup = run(wiped, false);
    ASSERT_TRUE(backup.result) << backup.result.error();
    EXPECT_EQ(backup.scan.entries, whole.scan.entries);
    EXPECT_EQ(backup.scan.types.back(), "Finished");
    size_t started = 0;
    for (size_t i = 0; i < backup.scan.events.size(); ++i) {
      // types and events run in step, so one index serves both. A missing key reads as false and
      // fails the check below.
      if (backup.scan.types[i] != "Started") continue;
      ++started;
      EXPECT_EQ(backup.scan.events[i]["data"].value("boot_sector_backup", false), true);
    }
    EXPECT_GE(started, 1u);
    // On an undamaged volume the key is absent altogether, not present as false.
    for (const auto& ev : whole.scan.events) EXPECT_FALSE(ev["data"].contains("boot_sector_backup"));
    EXPECT_NE(backup.err.find("boot sector damaged: read from its backup at byte " + std::to_string(c.backup)),
              std::string::npos)
        << backup.err;

    // The first sector is already zero in this buffer, so from here on both copies are gone. The
    // scan through the backup has to come before this.
    std::fill_n(wiped.begin() + static_cast<std::ptrdiff_t>(c.backup), 512, 0);
    const ScanRun none = run(wiped, false);
    ASSERT_FALSE(none.result);
    EXPECT_EQ(none.result.error(), kUnsupportedFilesystemText);
  }
}

TEST(ScanDriver, NtfsVolumeRunsTheNtfsScan) {
  std::string why;
  const auto* fx = testing::ntfs_fixtures(&why);
  if (!fx) GTEST_SKIP() << why;
  RecordingEventSink sink;
  VolumeSource src{fx->base.string(), 0, std::filesystem::file_size(fx->base), false};
  auto result = testing::run_scan_on_thread(sink, src, false, make_cancel_flag());
  ASSERT_TRUE(result) << result.error();
  const auto scan = testing::decode_scan(sink);
  ASSERT_FALSE(scan.types.empty());
  // The first phase name tells the NTFS scan apart from the FAT and exFAT walk, which starts with
  // "filesystem".
  EXPECT_EQ(scan.events.front()["data"]["phase"], "mft");
  EXPECT_EQ(scan.types.back(), "Finished");
  EXPECT_EQ(scan.count("Error"), 0u);
  EXPECT_FALSE(scan.entries.empty());
}

// The deep scan of an NTFS volume covers the volume's whole extent, as for
// every file system: a file past the NTFS file system's own end (its
// partition is larger) is carved, and Started "deep_scan" gives the extent.
TEST(ScanDriver, NtfsDeepScanCarvesPastTheFileSystemsEnd) {
  if (!testing::have_tool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
  testing::TempDir dir;
  const auto path = dir / "ntfs.img";
  constexpr uint64_t kFileSystem = 8 << 20;
  testing::write_file(path, std::vector<uint8_t>(kFileSystem, 0));
  const auto made = testing::run_command("mkntfs -q -F -Q " + testing::shell_quote(path.string()), 60);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  // The partition goes on for 1 MiB past the file system; a file lies there.
  std::vector<uint8_t> image = testing::read_file(path);
  // Taken before the resize, while size() is still the file system's end: 8 MiB + 4,096 =
  // 8,392,704. Computed afterwards it would point past the buffer.
  const uint64_t tail = image.size() + 4096;
  image.resize(image.size() + (1 << 20), 0);
  const auto icns = carve_test::make_icns();
  std::memcpy(image.data() + tail, icns.data(), icns.size());
  // The boot sector as made, and with one flipped bit that makes its total
  // sectors (offset 0x28) claim 2^40 more: the carve still covers the
  // device's bytes, no more.
  for (const int flipped_bit : {-1, 40}) {
    SCOPED_TRACE(flipped_bit);
    std::vector<uint8_t> volume = image;
    // Bit 40 lies in byte 0x28 + 5, bit 0. An 8 MiB file system has far fewer than 2^40 sectors,
    // so the bit was clear and the flip adds to the total.
    if (flipped_bit >= 0) volume[0x28 + flipped_bit / 8] ^= static_cast<uint8_t>(1u << (flipped_bit % 8));
    testing::write_file(path, volume);
    RecordingEventSink sink;
    auto result = testing::run_scan_on_thread(sink, VolumeSource{path.string(), 0, volume.size(), false}, true,
                                              make_cancel_flag());
    ASSERT_TRUE(result) << result.error();
    const auto scan = testing::decode_scan(sink);
    bool found = false;
    // Searches for the one offset instead of counting entries, since the carve may also find other
    // things in the file system's own area.
    for (const auto& e : scan.entries) found |= e["source"] == "Carved" && e["record_number"] == tail;
    EXPECT_TRUE(found);
    size_t deep_started = 0;
    for (const auto& ev : scan.events) {
      if (ev["type"] == "Started" && ev["data"]["phase"] == "deep_scan") {
        ++deep_started;
        // The extent is 8 MiB + 1 MiB = 9 MiB in both rounds, whatever total the boot sector
        // claims.
        EXPECT_EQ(ev["data"]["total_bytes"], volume.size());
      }
      if (ev["type"] == "Progress") {
        EXPECT_LE(ev["data"]["bytes_scanned"].get<uint64_t>(), volume.size());
      }
    }
    EXPECT_EQ(deep_started, 1u);
    EXPECT_EQ(scan.count("Finished"), 1u);
    EXPECT_EQ(scan.types.back(), "Finished");
  }
}

}  // namespace
}  // namespace kd
