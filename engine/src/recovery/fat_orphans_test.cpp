// The later clusters of deleted FAT folders: recognising them, tying them to
// their folders, and the files they list coming back whole.
#include "fat/fat_orphans.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "disk/device_reader.h"
#include "fat/fat_scan.h"
#include "fat/fat_test_image.h"
#include "recovery/recovery_worker.h"
#include "testing/scan_test_support.h"
#include "testing/test_support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;
using testing::append;
using testing::Fat16Image;
using testing::long_name_entries;
using testing::short_entry;

uint8_t checksum(const std::string& name11) {
  uint8_t sum = 0;
  for (char c : name11) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(c));
  return sum;
}

// Long-name parts with the checksum of their short entry, as a file system
// writes them.
std::vector<uint8_t> named(const std::u16string& long_name, const std::string& name11, uint8_t attr,
                           uint32_t cluster, uint32_t size, bool deleted) {
  std::vector<uint8_t> out = long_name_entries(long_name, deleted);
  for (size_t at = 0; at < out.size(); at += 32) out[at + 13] = checksum(name11);
  append(out, short_entry(name11, attr, cluster, size, 0x5284, 0x6000, deleted));
  return out;
}

std::vector<uint8_t> cluster_of(std::vector<uint8_t> slots) {
  slots.resize(512, 0);
  return slots;
}

TEST(FatOrphans, ClassifiesOnlyWhatReadsAsALaterDirectoryCluster) {
  const std::vector<uint8_t> good = named(u"holiday picture.jpg", "HOLIDA~1JPG", 0x20, 40, 5000, true);
  std::vector<uint8_t> live_good = named(u"notes.txt", "NOTES   TXT", 0x20, 41, 10, false);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({"deleted file with its long name", cluster_of(good), true});
  cases.push_back({"live file", cluster_of(live_good), true});
  auto bad_sum = live_good;
  bad_sum[13] ^= 1;
  cases.push_back({"live long name whose checksum does not match", cluster_of(bad_sum), false});
  std::vector<uint8_t> dot = short_entry(".", 0x10, 40, 0);
  append(dot, good);
  cases.push_back({"a folder's first cluster", cluster_of(dot), false});
  auto trailing = cluster_of(good);
  trailing[500] = 7;
  cases.push_back({"bytes after the end marker", trailing, false});
  cases.push_back({"first cluster past the volume",
                   cluster_of(short_entry("BIG     BIN", 0x20, 0xF000, 10, 0x5284, 0x6000, true)), false});
  cases.push_back({"lower-case short name", cluster_of(short_entry("lower   TXT", 0x20, 40, 10)), false});
  cases.push_back({"folder with a size", cluster_of(short_entry("SUB", 0x10, 40, 10, 0x5284, 0x6000, true)), false});
  cases.push_back({"month 13", cluster_of(short_entry("A       TXT", 0x20, 40, 10, 0x53A1, 0x6000, true)), false});
  cases.push_back({"long-name parts only", cluster_of(long_name_entries(u"only parts", true)), false});
  std::vector<uint8_t> random(512);
  uint32_t x = 12345;
  for (auto& b : random) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  cases.push_back({"random bytes", random, false});
  cases.push_back({"zeros", std::vector<uint8_t>(512, 0), false});
  for (const auto& c : cases) {
    EXPECT_EQ(classify_fat_dir_cluster(c.bytes, 5000, 5000 * 512).has_value(), c.accepted) << c.what;
  }

  // A name cut by the cluster's end, and the rest of it at the next one's start.
  std::vector<uint8_t> full;
  while (full.size() < 512 - 64) append(full, short_entry("FILLER  TXT", 0x20, 40, 10, 0x5284, 0x6000, true));
  const std::vector<uint8_t> cut = named(u"a name that takes three slots.txt", "ANAMET~1TXT", 0x20, 42, 9, true);
  append(full, std::vector<uint8_t>(cut.begin(), cut.begin() + 64));
  auto head = classify_fat_dir_cluster(full, 5000, 5000 * 512);
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->has_end);
  EXPECT_EQ(head->tail_parts, 2);
  auto rest = classify_fat_dir_cluster(cluster_of(std::vector<uint8_t>(cut.begin() + 64, cut.end())), 5000, 5000 * 512);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->has_end);
  EXPECT_EQ(rest->lead_parts, 1);
  EXPECT_EQ(rest->lead_checksum, head->tail_checksum);
}

// Root: deleted folder OLD (cluster 2, full, no end marker) and deleted
// folder ODD whose entry points at cluster 9, a cluster without "." that
// the walk reads as ODD's directory.  Clusters 5 and 7 are orphans: 5 goes
// on from OLD's cut name; 7 follows nothing (cluster 5 ends OLD).
Fat16Image orphan_volume() {
  Fat16Image img;
  std::vector<uint8_t> root = named(u"Old folder", "OLDFOL~1   ", 0x10, 2, 0, true);
  append(root, short_entry("ODD", 0x10, 9, 0, 0x5284, 0x6000, true));
  img.write_root(root);
  std::vector<uint8_t> old = short_entry(".", 0x10, 2, 0);
  append(old, short_entry("..", 0x10, 0, 0));
  for (int i = 0; i < 11; ++i) {
    append(old, short_entry(std::string("FILE") + char('A' + i) + "   TXT", 0x20, 100 + i, 10, 0x5284, 0x6000, true));
  }
  const std::vector<uint8_t> cut = named(u"a name that takes three slots.txt", "ANAMET~1TXT", 0x20, 200, 9, true);
  append(old, std::vector<uint8_t>(cut.begin(), cut.begin() + 96));
  img.write_cluster(2, old);
  std::vector<uint8_t> five(cut.begin() + 96, cut.end());
  append(five, named(u"second.txt", "SECOND  TXT", 0x20, 201, 9, true));
  append(five, named(u"still here.txt", "STILLH~1TXT", 0x20, 202, 9, false));
  img.write_cluster(5, five);
  std::vector<uint8_t> seven = named(u"Lost sub", "LOSTSUB    ", 0x10, 11, 0, true);
  append(seven, named(u"lone file.bin", "LONEFI~1BIN", 0x20, 203, 9, true));
  img.write_cluster(7, seven);
  std::vector<uint8_t> sub = short_entry(".", 0x10, 11, 0);
  append(sub, short_entry("..", 0x10, 0, 0));
  append(sub, named(u"inner.txt", "INNER   TXT", 0x20, 204, 9, true));
  img.write_cluster(11, sub);
  img.write_cluster(9, named(u"odd file.txt", "ODDFIL~1TXT", 0x20, 205, 9, true));
  return img;
}

TEST(FatOrphans, TiedToTheirFolderOrListedUnderOrphanedOnce) {
  MemoryReadSeek r(orphan_volume().bytes);
  auto p = parse_fat_boot_sector(r);
  ASSERT_TRUE(p);
  RecordingEventSink sink;
  scan_fat_volume(sink, *p, make_cancel_flag());
  const auto scan = testing::decode_scan(sink);
  std::map<std::string, int> got;  // path -> score
  for (const auto& e : scan.entries) {
    EXPECT_TRUE(got.emplace(e["path"], e["recoverability_score"].get<int>()).second) << "twice: " << e["path"];
  }
  std::map<std::string, int> want = {
      {"\\Old folder", 60},
      {"\\_DD", 60},
      {"\\_DD\\odd file.txt", 65},  // read by the walk, so not an orphan as well
      {"\\Old folder\\a name that takes three slots.txt", 60},
      {"\\Old folder\\second.txt", 60},
      {"\\<orphaned>\\cluster 7\\Lost sub", 45},
      {"\\<orphaned>\\cluster 7\\lone file.bin", 50},
      {"\\<orphaned>\\cluster 7\\Lost sub\\inner.txt", 65},
  };
  for (int i = 0; i < 11; ++i) want[std::string("\\Old folder\\_ILE") + char('A' + i) + ".TXT"] = 65;
  EXPECT_EQ(got, want);
}

// ---- Volumes made by mkfs.fat and mtools -------------------------------

struct OrphanFixture {
  fs::path image, manifest;
  bool ok = false;
  std::string log;
};

const OrphanFixture& orphan_fixture(int cluster) {
  static testing::TempDir dir;
  static std::map<int, OrphanFixture> made;
  if (auto it = made.find(cluster); it != made.end()) return it->second;
  OrphanFixture f;
  f.image = dir / ("orphans" + std::to_string(cluster) + ".img");
  f.manifest = dir / ("orphans" + std::to_string(cluster) + ".tsv");
  const auto script = testing::source_dir() / "engine/src/fat/testdata/make_fat_orphan_fixture.sh";
  auto r = testing::run_command(script.string() + " " + std::to_string(cluster) + " " +
                                testing::shell_quote(f.image) + " " + testing::shell_quote(f.manifest));
  f.ok = r.exit_code == 0;
  f.log = r.output;
  return made.emplace(cluster, f).first->second;
}

std::string slashed(std::string p) {
  for (char& c : p) c = c == '\\' ? '/' : c;
  return p.substr(p.find_first_not_of('/'));
}

class FatOrphanFixture : public ::testing::TestWithParam<int> {};

TEST_P(FatOrphanFixture, DeletedFoldersComeBackWholeWithTheirNames) {
  KD_REQUIRE_TOOL("mkfs.fat");
  KD_REQUIRE_TOOL("mcopy");
  const OrphanFixture& fx = orphan_fixture(GetParam());
  ASSERT_TRUE(fx.ok) << fx.log;
  const auto rows = testing::read_manifest(fx.manifest);
  ASSERT_GT(rows.size(), 350u);

  RecordingEventSink sink;
  const VolumeSource src{fx.image.string(), 0, fs::file_size(fx.image), false};
  ASSERT_TRUE(testing::run_scan_on_thread(sink, src, false, make_cancel_flag()));
  const auto scan = testing::decode_scan(sink);
  testing::expect_entries_match_manifest(scan, rows);
  size_t later = 0;
  for (const auto& e : scan.entries) later += e["recoverability_score"] == 60 && !e["is_dir"].get<bool>();
  EXPECT_GT(later, 200u);  // most files were listed in the folders' later clusters

  // Every file comes back through the recovery worker, byte for byte.
  std::vector<RecoverRequest> files;
  for (const auto& e : scan.entries) {
    if (e["is_dir"].get<bool>()) continue;
    files.push_back({FileSource::FatDirectory, e["record_number"].get<uint64_t>(), e["name"].get<std::string>(),
                     e["path"].get<std::string>(), e["size"].get<uint64_t>()});
  }
  testing::TempDir out;
  RecordingEventSink rsink;
  std::ostringstream diag;
  Expected<uint32_t, std::string> result = unexpected(std::string("not run"));
  std::thread([&] { result = recover_files_worker(rsink, src, out.path().string(), files, make_cancel_flag(), diag); })
      .join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, files.size());
  for (const auto& r : rows) {
    if (r.is_dir) continue;
    EXPECT_EQ(to_hex(sha256(testing::read_file(out.path() / slashed(r.path)))), r.sha256) << r.path;
  }

  // Sleuth Kit lists the deleted files it can place under their folders and
  // the rest as orphans with 8.3 names: each of its named ones is ours at the
  // same path, and we place all of its orphans too.
  if (!testing::have_tool("fls")) return;
  const auto fls = testing::run_command("fls -r -p " + testing::shell_quote(fx.image) + " 2>/dev/null", 60);
  ASSERT_EQ(fls.exit_code, 0) << fls.output;
  std::istringstream lines(fls.output);
  std::string line;
  size_t fls_named = 0, fls_orphans = 0;
  while (std::getline(lines, line)) {
    if (line.find("r * ") == std::string::npos) continue;
    const std::string path = line.substr(line.find(":\t") + 2);
    if (path.starts_with("$OrphanFiles/")) {
      ++fls_orphans;
      continue;
    }
    ++fls_named;
    std::string ours = "\\" + path;
    for (char& c : ours) c = c == '/' ? '\\' : c;
    EXPECT_NE(scan.find_entry(ours), nullptr) << path;
  }
  EXPECT_GT(fls_orphans, 100u);
  EXPECT_EQ(files.size(), fls_named + fls_orphans);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, FatOrphanFixture, ::testing::Values(512, 4096),
                         [](const auto& info) { return "Cluster" + std::to_string(info.param); });

}  // namespace
}  // namespace kd
