// The quick scan's full entry lists on the NTFS fixtures, against the lists
// the scan gave before it read each MFT record only once (kept in
// testdata/fixture_entries.txt: source, record, folder flag, size, score and
// path of every entry in order; times are checked against sleuthkit in
// mft_pass_test.cpp).  KD_WRITE_FIXTURE_ENTRIES=FILE writes the lists there
// instead (how the expected file was made).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/json_text.h"
#include "device/device_reader.h"
#include "ntfs/testdata/ntfs_fixtures.h"
#include "ntfs/volume.h"
#include "ntfs_scan/mft_pass.h"
#include "testing/ntfs_scan_support.h"
#include "ntfs_scan/ntfs_phases.h"

namespace kd {
namespace {

using testing::scan_ntfs_volume;

std::string entry_lines(const std::filesystem::path& image) {
  auto reader = open_device_reader(image.string(), std::filesystem::file_size(image), 0);
  EXPECT_TRUE(reader.has_value());
  auto volume = ntfs::open_ntfs_volume(*reader);
  EXPECT_TRUE(volume.has_value());
  RecordingEventSink sink;
  auto r = scan_ntfs_volume(sink, *volume, *reader, false, make_cancel_flag(), false, ntfs_scan_phases());
  EXPECT_TRUE(r.has_value());
  std::string out;
  for (const auto& ev : sink.events()) {
    const Json j = Json::parse(ev.payload);
    if (j["type"] == "Finished") out += "finished " + std::to_string(j["data"]["entries_found"].get<uint64_t>()) + "\n";
    if (j["type"] != "EntryBatch") continue;
    for (const Json& e : j["data"]) {
      out += e["source"].get<std::string>() + " " + std::to_string(e["record_number"].get<uint64_t>()) + " " +
             (e["is_dir"].get<bool>() ? "dir " : "file ") + std::to_string(e["size"].get<uint64_t>()) + " " +
             std::to_string(e["recoverability_score"].get<int>()) + " " + e["path"].get<std::string>() + "\n";
    }
  }
  return out;
}

TEST(NtfsScanEntries, SameAsBeforeOnTheFixtures) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  std::string all;
  for (const auto& image : {fx->base, fx->usa_broken, fx->mirror_zeroed, fx->mft_zeroed, fx->list_truncated}) {
    all += "== " + image.filename().string() + "\n" + entry_lines(image);
  }
  if (const char* out = std::getenv("KD_WRITE_FIXTURE_ENTRIES")) {
    std::ofstream(out) << all;
    GTEST_SKIP() << "wrote " << out;
  }
  std::ifstream in(std::string(KD_SOURCE_DIR) + "/engine/src/ntfs_scan/testdata/fixture_entries.txt");
  std::stringstream want;
  want << in.rdbuf();
  ASSERT_FALSE(want.str().empty());
  EXPECT_EQ(all, want.str());
}

}  // namespace
}  // namespace kd
