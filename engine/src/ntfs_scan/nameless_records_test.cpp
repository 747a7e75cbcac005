// Folders whose records lost their names (the $FILE_NAME kept in an
// extension record, cleared in a copy of an image made by mkntfs and
// ntfs-3g): the quick scan names them from their parents' indexes, so the
// deleted files below them, and a deleted such folder itself, come out under
// the paths sleuthkit gives on the image before the names were cleared.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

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

struct NamelessFixture {
  testing::TempDir dir;
  std::filesystem::path named, nameless;
  uint64_t kept = 0, lost = 0;
};

const NamelessFixture* nameless_fixture(std::string& why) {
  static std::string reason;
  static const std::unique_ptr<NamelessFixture> fx = []() -> std::unique_ptr<NamelessFixture> {
    if (!testing::is_root()) {
      reason = "needs root (ntfs-3g FUSE mount)";
      return nullptr;
    }
    for (const char* t : {"mkntfs", "ntfs-3g", "python3", "fls"}) {
      if (!testing::have_tool(t)) {
        reason = std::string("needs the tool ") + t;
        return nullptr;
      }
    }
    auto f = std::make_unique<NamelessFixture>();
    const std::string script = std::string(KD_SOURCE_DIR) + "/engine/src/ntfs_scan/testdata/make_nameless_fixture.py";
    const auto r =
        testing::run_command("python3 " + testing::shell_quote(script) + " " + testing::shell_quote(f->dir.path().string()), 120);
    if (r.exit_code != 0) {
      reason = "fixture script failed: " + r.output;
      return nullptr;
    }
    f->named = f->dir / "named.img";
    f->nameless = f->dir / "nameless.img";
    std::ifstream in(f->dir / "nameless.txt");
    std::string word;
    in >> word >> f->kept >> word >> f->lost;
    return f;
  }();
  why = reason;
  return fx.get();
}

std::vector<Json> scan_entries(const std::filesystem::path& image, const NtfsScanPhases& phases) {
  auto reader = open_device_reader(image.string(), std::filesystem::file_size(image), 0);
  EXPECT_TRUE(reader.has_value());
  auto volume = ntfs::open_ntfs_volume(*reader);
  EXPECT_TRUE(volume.has_value());
  RecordingEventSink sink;
  EXPECT_TRUE(scan_ntfs_volume(sink, *volume, *reader, false, make_cancel_flag(), false, phases).has_value());
  std::vector<Json> out;
  uint64_t finished = 0;
  for (const auto& ev : sink.events()) {
    const Json j = Json::parse(ev.payload);
    if (j["type"] == "EntryBatch") {
      for (const Json& e : j["data"]) out.push_back(e);
    }
    if (j["type"] == "Finished") finished = j["data"]["entries_found"].get<uint64_t>();
  }
  uint64_t files = 0;
  for (const Json& e : out) files += !e["is_dir"].get<bool>();
  EXPECT_EQ(finished, files);
  return out;
}

TEST(NtfsNamelessRecords, TakeTheirNamesFromTheIndexes) {
  std::string why;
  const NamelessFixture* fx = nameless_fixture(why);
  if (!fx) GTEST_SKIP() << why;
  // Every record's path on the image as made (live and deleted).
  std::map<uint64_t, std::string> oracle;
  for (const auto& e : testing::fls_entries(fx->named, false)) {
    if (e.path.find(':') == std::string::npos) oracle.emplace(e.record, "\\" + e.path);
  }
  for (auto& [record, path] : oracle) std::replace(path.begin(), path.end(), '/', '\\');

  const std::vector<Json> entries = scan_entries(fx->nameless, ntfs_scan_phases());
  size_t under_kept = 0, under_lost = 0;
  bool lost_listed = false;
  for (const Json& e : entries) {
    if (e["source"] != "NtfsMft") continue;
    const uint64_t record = e["record_number"].get<uint64_t>();
    const std::string path = e["path"].get<std::string>();
    SCOPED_TRACE(path);
    ASSERT_TRUE(oracle.count(record));
    EXPECT_EQ(path, oracle.at(record));
    EXPECT_EQ(path.find("<unknown>"), std::string::npos);
    under_kept += path.rfind("\\Kept_folder_with_a_long_name\\", 0) == 0;
    under_lost += path.rfind("\\Parent\\Lost_folder_with_a_long_name\\", 0) == 0;
    if (record == fx->lost) {
      lost_listed = true;
      EXPECT_TRUE(e["is_dir"].get<bool>());
      EXPECT_EQ(e["name"], "Lost_folder_with_a_long_name");
      EXPECT_FALSE(e["modified"].is_null());
    }
  }
  EXPECT_EQ(under_kept, 6u);
  EXPECT_EQ(under_lost, 40u);
  EXPECT_TRUE(lost_listed);

  // Without the index pass nothing names them: the files stay under
  // "<unknown>" and the nameless folder is not listed.
  const std::vector<Json> alone = scan_entries(fx->nameless, {});
  size_t unknown = 0;
  for (const Json& e : alone) {
    EXPECT_NE(e["record_number"], fx->lost);
    unknown += e["path"].get<std::string>().rfind("\\<unknown>\\", 0) == 0;
  }
  EXPECT_EQ(unknown, 46u);
}

}  // namespace
}  // namespace kd
