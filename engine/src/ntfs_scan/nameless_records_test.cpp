// Folders whose records lost their names (the $FILE_NAME kept in an
// extension record, cleared in a copy of an image made by mkntfs and
// ntfs-3g): the quick scan names them from their parents' indexes, so the
// deleted files below them, and a deleted such folder itself, come out under
// the paths sleuthkit gives on the image before the names were cleared.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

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

// The images a fixture script makes (named.img, nameless.img and the
// records of nameless.txt), once per test process.
std::unique_ptr<NamelessFixture> make_fixture(const char* script_name, std::string& reason) {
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
  const std::filesystem::path script = std::filesystem::path(KD_SOURCE_DIR) / "engine/src/ntfs_scan/testdata" / script_name;
  const auto r = testing::run_command(
      testing::python_command() + " " + testing::shell_quote(script.string()) + " " + testing::shell_quote(f->dir.path().string()), 120);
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
}

const NamelessFixture* nameless_fixture(std::string& why) {
  static std::string reason;
  static const std::unique_ptr<NamelessFixture> fx = make_fixture("make_nameless_fixture.py", reason);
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

// A deleted folder whose record lost its name, inside a deleted folder:
// only the parent's own index, stale since the parent was emptied, still
// names it.  Every deleted file or folder sleuthkit places under a folder on
// this image (fls -r -p -d; tsk_recover's output tree) is placed there by the
// scan too, and the nameless folder's files come out under the path they had
// before its name was cleared.
TEST(NtfsNamelessRecords, DeletedParentsStaleIndexNamesTheFolder) {
  static std::string reason;
  static const std::unique_ptr<NamelessFixture> fx = make_fixture("make_deleted_parent_fixture.py", reason);
  if (!fx) GTEST_SKIP() << reason;
  if (!testing::have_tool("tsk_recover")) GTEST_SKIP() << "needs the tool tsk_recover";
  const uint64_t vanished = fx->kept;  // "lost RECORD" is the folder that lost its name
  auto paths = [](const std::filesystem::path& image, bool deleted_only) {
    std::map<uint64_t, std::string> out;
    for (auto e : testing::fls_entries(image, deleted_only)) {
      if (e.path.find(':') != std::string::npos) continue;
      std::replace(e.path.begin(), e.path.end(), '/', '\\');
      out.emplace(e.record, "\\" + e.path);
    }
    return out;
  };
  const auto before = paths(fx->named, false);    // the image before the name was cleared
  const auto placed = paths(fx->nameless, true);  // sleuthkit's placement on the scanned image

  std::map<uint64_t, std::string> ours;
  std::set<std::string> our_files;
  for (const Json& e : scan_entries(fx->nameless, ntfs_scan_phases())) {
    if (e["source"] != "NtfsMft") continue;
    ours.emplace(e["record_number"].get<uint64_t>(), e["path"].get<std::string>());
    if (!e["is_dir"].get<bool>()) our_files.insert(e["path"].get<std::string>());
  }
  size_t compared = 0;
  for (const auto& [record, path] : placed) {
    if (path.rfind("\\$OrphanFiles", 0) == 0) continue;
    ASSERT_TRUE(ours.count(record)) << record << " " << path;
    EXPECT_EQ(ours.at(record), path) << record;
    ++compared;
  }
  EXPECT_GE(compared, 24u);  // the parent's own files

  // tsk_recover writes the deleted files it places under their folders.
  testing::TempDir out;
  const auto recovered = testing::run_command("tsk_recover " + testing::shell_quote(fx->nameless.string()) + " " +
                                                  testing::shell_quote(out.path().string()) + " 2>&1",
                                              60);
  ASSERT_EQ(recovered.exit_code, 0) << recovered.output;
  size_t tsk_placed = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(out.path())) {
    if (!f.is_regular_file()) continue;
    std::string path = "\\" + std::filesystem::relative(f.path(), out.path()).string();
    if (path.rfind("\\$OrphanFiles", 0) == 0) continue;
    std::replace(path.begin(), path.end(), '/', '\\');
    EXPECT_TRUE(our_files.count(path)) << path;
    ++tsk_placed;
  }
  EXPECT_GE(tsk_placed, 24u);

  const std::string folder = "\\Gone_parent_with_a_long_name\\Vanished_folder_with_a_long_name";
  ASSERT_TRUE(ours.count(vanished));
  EXPECT_EQ(ours.at(vanished), folder);
  size_t under = 0;
  for (const auto& [record, path] : ours) {
    if (path.rfind(folder + "\\", 0) != 0) continue;
    ++under;
    ASSERT_TRUE(before.count(record));
    EXPECT_EQ(path, before.at(record));
  }
  EXPECT_EQ(under, 10u);
}

}  // namespace
}  // namespace kd
