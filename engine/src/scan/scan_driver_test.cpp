#include "scan/scan_driver.h"

#include <gtest/gtest.h>

#include "exfat/exfat_test_image.h"
#include "fat/fat_test_image.h"
#include "ntfs/testdata/ntfs_fixtures.h"
#include "scan/scan_test_support.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using testing::append;
using testing::short_entry;

struct ScanRun {
  Expected<void, std::string> result;
  testing::DecodedScan scan;
  std::string err;
};

ScanRun run(const std::vector<uint8_t>& image, bool deep, bool cancelled = false) {
  testing::TempDir dir;
  const auto path = dir / "volume.img";
  testing::write_file(path, image);
  RecordingEventSink sink;
  auto cancel = make_cancel_flag();
  cancel->store(cancelled);
  ::testing::internal::CaptureStderr();
  ScanRun r{testing::run_scan_on_thread(sink, VolumeSource{path.string(), 0, image.size(), false}, deep, cancel), {}, {}};
  r.err = ::testing::internal::GetCapturedStderr();
  r.scan = testing::decode_scan(sink);
  return r;
}

std::vector<uint8_t> fat_volume() {
  testing::Fat16Image img;
  std::vector<uint8_t> root = short_entry("GONE    TXT", 0x20, 10, 100, 0x5284, 0x6000, true);
  append(root, short_entry("SUB", 0x10, 2, 0));
  img.write_root(root);
  img.write_cluster(2, short_entry("GONE2   TXT", 0x20, 11, 100, 0x5284, 0x6000, true));
  img.set_fat(2, 0xFFFF);
  return img.bytes;
}

TEST(ScanDriver, UnsupportedVolumeSendsOneErrorAndAnswersTheSameText) {
  EXPECT_EQ(kUnsupportedFilesystemText.size(), 202u);
  const ScanRun r = run(std::vector<uint8_t>(1 << 20, 0), true);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), kUnsupportedFilesystemText);
  ASSERT_EQ(r.scan.types, std::vector<std::string>{"Error"});
  EXPECT_EQ(r.scan.events[0]["data"], std::string(kUnsupportedFilesystemText));
  EXPECT_EQ(r.err.rfind("[scan_disk] filesystem detection failed: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(ScanDriver, DeviceThatCannotBeOpenedSendsOnlyAnError) {
  RecordingEventSink sink;
  auto result = testing::run_scan_on_thread(sink, VolumeSource{"/nonexistent/volume", 0, 0, false}, false, make_cancel_flag());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("failed to open /nonexistent/volume: ", 0), 0u) << result.error();
  const auto scan = testing::decode_scan(sink);
  ASSERT_EQ(scan.types, std::vector<std::string>{"Error"});
  EXPECT_EQ(scan.events[0]["data"], result.error());
}

TEST(ScanDriver, FatAndExfatScansEndWithOneFinished) {
  testing::ExfatImage ex;
  ex.write_cluster(2, testing::entry_set({u"gone.bin", false, 10, 700, true}));
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    bool cancelled;
    std::vector<std::string> types;
    uint64_t files;
  };
  const Case cases[] = {
      {"FAT", fat_volume(), false, {"Started", "Progress", "Progress", "EntryBatch", "Finished"}, 2},
      {"FAT cancelled before the walk", fat_volume(), true, {"Started", "Finished"}, 0},
      {"exFAT", ex.bytes, false, {"Started", "Progress", "EntryBatch", "Finished"}, 1},
      {"exFAT cancelled", ex.bytes, true, {"Started", "Finished"}, 0},
  };
  for (const auto& c : cases) {
    for (bool deep : {false, true}) {
      const ScanRun r = run(c.image, deep, c.cancelled);
      ASSERT_TRUE(r.result) << c.what;
      EXPECT_EQ(r.scan.types, c.types) << c.what << " deep " << deep;
      EXPECT_EQ(r.scan.events.front()["data"]["phase"], "filesystem") << c.what;
      EXPECT_EQ(r.scan.events.back()["data"]["entries_found"], c.files) << c.what;
      EXPECT_TRUE(r.err.empty()) << r.err;
    }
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
  EXPECT_EQ(scan.events.front()["data"]["phase"], "mft");
  EXPECT_EQ(scan.types.back(), "Finished");
  EXPECT_EQ(scan.count("Error"), 0u);
  EXPECT_FALSE(scan.entries.empty());
}

}  // namespace
}  // namespace kd
