// The later clusters of deleted FAT folders: recognising them, tying them to
// their folders, and the files they list coming back whole.
#include "fat/fat_orphans.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "device/device_reader.h"
#include "carve/carve_loop.h"
#include "fat/fat_orphan_collector.h"
#include "fat/fat_scan.h"
#include "fat/fat_test_image.h"
#include "recovery/recovery_worker.h"
#include "scan/scan_driver.h"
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
  MemoryReader r(orphan_volume().bytes);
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

// ---- The orphan pass of a deep scan, fed by the carving pass's reads ------

// A reader over a volume image that counts the bytes read through it and
// fails every read that touches [fail_from, fail_to).
class WatchedReader final : public ByteReader {
 public:
  explicit WatchedReader(const std::vector<uint8_t>& data, uint64_t fail_from = 0, uint64_t fail_to = 0)
      : inner_(data), from_(fail_from), to_(fail_to) {}
  IoResult<size_t> read_at(uint64_t pos, std::span<uint8_t> buf) const override {
    if (pos < to_ && pos + buf.size() > from_) {
      return unexpected(IoError::custom(IoKind::Other, "injected read failure"));
    }
    auto n = inner_.read_at(pos, buf);
    if (n) bytes_ += *n;
    return n;
  }
  uint64_t length() const override { return inner_.length(); }
  uint64_t bytes_read() const { return bytes_; }

 private:
  MemoryReader inner_;
  uint64_t from_, to_;
  mutable std::atomic<uint64_t> bytes_{0};
};

struct VolumeScan {
  testing::DecodedScan scan;
  std::vector<Json> file_system;  // the entries of the file-system records, in order
  std::vector<Json> carved;       // the carved ones, in order
  std::vector<Json> deep_progress;  // the Progress events after Started "deep_scan"
  uint64_t bytes_read = 0;
  std::string err;
};

VolumeScan scan_volume(WatchedReader& reader, bool deep, const CarveWorkers& workers,
                       const CancelFlag& cancel = make_cancel_flag(), EventSink* through = nullptr) {
  RecordingEventSink sink;
  ::testing::internal::CaptureStderr();
  const auto r = scan_opened_volume(through ? *through : sink, reader, ScanOptions{.deep_scan = deep}, cancel, workers);
  VolumeScan out;
  out.err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r);
  out.bytes_read = reader.bytes_read();
  out.scan = testing::decode_scan(sink);
  for (const Json& e : out.scan.entries) {
    const bool carved = e["source"] == "Carved" || e["source"] == "CarvedFragmented";
    (carved ? out.carved : out.file_system).push_back(e);
  }
  bool deep_phase = false;
  for (const Json& ev : out.scan.events) {
    if (ev["type"] == "Started") deep_phase = ev["data"]["phase"] == "deep_scan";
    if (deep_phase && ev["type"] == "Progress") out.deep_progress.push_back(ev["data"]);
  }
  return out;
}

class FatOrphanDeepScan : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!testing::have_tool("mkfs.fat") || !testing::have_tool("mcopy")) GTEST_SKIP() << "needs mkfs.fat and mtools";
    const OrphanFixture& fx = orphan_fixture(GetParam());
    ASSERT_TRUE(fx.ok) << fx.log;
    image_ = testing::read_file(fx.image);
    MemoryReader r(image_);
    auto p = parse_fat_boot_sector(r);
    ASSERT_TRUE(p);
    cluster_size_ = p->cluster_size();
    data_offset_ = p->data_offset();
  }
  std::vector<uint8_t> image_;
  uint64_t cluster_size_ = 0, data_offset_ = 0;
};

// One worker or several over small windows: the deep scan lists exactly the
// quick scan's entries, orphan folders and all, after the carved files (the
// carving pass's own, Progress and all), and reads the volume about once
// where the quick scan's orphan pass alone reads its data area once.
TEST_P(FatOrphanDeepScan, ListsTheQuickScansEntriesAndReadsTheVolumeOnce) {
  WatchedReader quick_reader(image_);
  const VolumeScan quick = scan_volume(quick_reader, false, {});
  ASSERT_GT(quick.file_system.size(), 350u);
  ASSERT_TRUE(quick.carved.empty());
  EXPECT_GT(quick.bytes_read, image_.size() - data_offset_);

  // The carving pass alone, as the scan runs it.
  RecordingEventSink carve_sink;
  MemoryReader carve_reader(image_);
  carve_range(carve_sink, carve_reader, image_.size(), true, make_cancel_flag(), 0, std::chrono::steady_clock::now(),
              CarveLayout(cluster_size_));
  const auto carve = testing::decode_scan(carve_sink);
  std::vector<Json> carve_progress;
  for (const Json& ev : carve.events) {
    if (ev["type"] == "Progress") carve_progress.push_back(ev["data"]);
  }

  for (const CarveWorkers& w : {CarveWorkers{1, image_.size()}, CarveWorkers{5, 1'000'003}, CarveWorkers{3, 65'536}}) {
    const std::string what = std::to_string(w.workers) + "x" + std::to_string(w.window);
    WatchedReader reader(image_);
    const VolumeScan deep = scan_volume(reader, true, w);
    EXPECT_EQ(deep.file_system, quick.file_system) << what;
    EXPECT_EQ(deep.carved, carve.entries) << what;
    size_t files = 0;
    for (const Json& e : deep.scan.entries) files += !e["is_dir"].get<bool>();
    EXPECT_EQ(deep.scan.types.back(), "Finished") << what;
    EXPECT_EQ(deep.scan.events.back()["data"]["entries_found"], files) << what;
    // The deep-scan phase sends the carving pass's Progress and no other.
    ASSERT_EQ(deep.deep_progress.size(), carve_progress.size()) << what;
    for (size_t i = 0; i < carve_progress.size(); ++i) {
      EXPECT_EQ(deep.deep_progress[i]["bytes_scanned"], carve_progress[i]["bytes_scanned"]) << what;
      EXPECT_EQ(deep.deep_progress[i]["entries_found"].get<uint64_t>() - carve_progress[i]["entries_found"].get<uint64_t>(),
                deep.deep_progress[0]["entries_found"].get<uint64_t>() - carve_progress[0]["entries_found"].get<uint64_t>())
          << what;
    }
    // One worker over one window reads the volume once; with the first FAT
    // and the directories again the whole scan stays near that, where the
    // orphan pass of a quick scan alone reads the data area once more.
    if (w.workers == 1) {
      EXPECT_GE(deep.bytes_read, image_.size()) << what;
      EXPECT_LT(deep.bytes_read, image_.size() + image_.size() / 20) << what;
    }
    EXPECT_TRUE(deep.err.empty()) << deep.err;
  }
}

// A read error ends the carving pass early: the free clusters it did not
// reach are read after it, so the orphan folders past the error are all
// listed, as a quick scan over the same failing volume lists them.
TEST_P(FatOrphanDeepScan, APassStoppedByAReadErrorStillFindsTheOrphansPastIt) {
  // A cluster of a deleted file's data early in the data area.
  WatchedReader clean(image_);
  const VolumeScan quick = scan_volume(clean, false, {});
  uint64_t first = UINT64_MAX;
  for (const Json& e : quick.file_system) {
    if (!e["is_dir"].get<bool>()) first = std::min(first, e["record_number"].get<uint64_t>());
  }
  ASSERT_LT(first, UINT64_MAX);
  const uint64_t bad = data_offset_ + (first - 2) * cluster_size_;
  // The carve reads round the failing cluster, or (stop_at_read_error) ends there.
  for (const bool stops : {false, true}) {
    for (CarveWorkers w : {CarveWorkers{1, image_.size()}, CarveWorkers{4, 1'000'003}}) {
      w.stop_at_read_error = stops;
      WatchedReader failing(image_, bad, bad + cluster_size_);
      const VolumeScan deep = scan_volume(failing, true, w);
      const Json& finished = deep.scan.events.back()["data"];
      if (stops) {
        EXPECT_NE(deep.err.find("[scan_disk] deep scan failed (metadata results kept): "), std::string::npos) << deep.err;
      } else {
        EXPECT_EQ(deep.err.find("deep scan failed"), std::string::npos) << deep.err;
        EXPECT_EQ(finished.value("unreadable_bytes", uint64_t{0}), cluster_size_);
      }
      WatchedReader failing_quick(image_, bad, bad + cluster_size_);
      EXPECT_EQ(deep.file_system, scan_volume(failing_quick, false, {}).file_system);
      EXPECT_EQ(deep.file_system, quick.file_system);  // the failing cluster held no directory
      size_t files = 0;
      for (const Json& e : deep.file_system) files += !e["is_dir"].get<bool>();
      EXPECT_EQ(finished["entries_found"], files + deep.carved.size());  // every carve sent is counted
    }
  }
}

// Sets the cancel flag at the deep-scan phase's first Progress.
class CancelInTheDeepScan final : public EventSink {
 public:
  CancelInTheDeepScan(EventSink& inner, CancelFlag flag) : inner_(inner), flag_(std::move(flag)) {}
  void emit(std::string_view name, std::string payload) override {
    if (payload.find("\"deep_scan\"") != std::string::npos) deep_ = true;
    if (deep_ && payload.find("\"Progress\"") != std::string::npos) flag_->store(true);
    inner_.emit(name, std::move(payload));
  }

 private:
  EventSink& inner_;
  CancelFlag flag_;
  bool deep_ = false;
};

// A stop in the carving pass ends the carving, but not the search of the
// free clusters for the deleted folders' later clusters: the stopped scan
// lists every entry the quick scan finds (the search reads what the carve
// did not show it), Finished counts them, and the volume is read about once.
TEST_P(FatOrphanDeepScan, StopInThePassStillListsWhatTheQuickScanFinds) {
  WatchedReader quick_reader(image_);
  const VolumeScan quick = scan_volume(quick_reader, false, {});
  ASSERT_FALSE(quick.file_system.empty());
  for (const CarveWorkers& w : {CarveWorkers{1, 4'194'304}, CarveWorkers{4, 4'194'304}}) {
    WatchedReader reader(image_);
    RecordingEventSink sink;
    CancelFlag cancel = make_cancel_flag();
    CancelInTheDeepScan through(sink, cancel);
    scan_volume(reader, true, w, cancel, &through);
    const auto scan = testing::decode_scan(sink);
    ASSERT_FALSE(scan.types.empty());
    EXPECT_EQ(scan.types.back(), "Finished");
    EXPECT_EQ(scan.count("Finished"), 1u);
    size_t files = 0, progress_after_cancel = 0;
    bool deep_phase = false;
    for (const Json& ev : scan.events) {
      if (ev["type"] == "Started") deep_phase = ev["data"]["phase"] == "deep_scan";
      if (deep_phase && ev["type"] == "Progress") ++progress_after_cancel;
    }
    std::vector<std::string> got, want;
    for (const Json& e : scan.entries) {
      files += !e["is_dir"].get<bool>();
      if (e["source"] != "Carved" && e["source"] != "CarvedFragmented") got.push_back(e.dump());
    }
    for (const Json& e : quick.file_system) want.push_back(e.dump());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the stopped scan's entries differ from the quick scan's";
    EXPECT_EQ(progress_after_cancel, 1u);
    EXPECT_EQ(scan.events.back()["data"]["entries_found"], files);
    EXPECT_LT(reader.bytes_read(), image_.size() + image_.size() / 10);
  }
}

// Whatever reads the collector is shown, in any order, cut anywhere, some of
// them twice, from several threads at once, or none at all: it keeps the
// runs the pass that reads the data area keeps, and reads again only what
// it was not shown.
TEST_P(FatOrphanDeepScan, CollectorKeepsThePassesRunsWhateverTheReads) {
  MemoryReader plain(image_);
  auto p = parse_fat_boot_sector(plain);
  ASSERT_TRUE(p);
  // The clusters the walk reads are not candidates; the root's are enough
  // to show it (the rest of the walk's are the same for both passes).
  ClusterSet skip;
  skip.insert(p->root_cluster);
  const auto want = find_fat_orphan_dir_clusters(*p, skip, make_cancel_flag(), nullptr);
  ASSERT_GE(want.size(), 5u);
  auto same_runs = [&](const std::vector<FatOrphanRun>& got, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << what;
      EXPECT_EQ(got[i].count, want[i].count) << what;
      EXPECT_EQ(got[i].bytes, want[i].bytes) << what;
    }
  };

  // Pieces of odd sizes over the whole volume, in a shuffled order, with a
  // few shown twice.
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  uint32_t x = 99;
  for (uint64_t at = 0; at < image_.size();) {
    const uint64_t n = std::min<uint64_t>(image_.size() - at, 1 + (x = x * 1103515245 + 12345) % 300'000);
    pieces.emplace_back(at, n);
    at += n;
  }
  for (size_t i = pieces.size(); i > 1; --i) std::swap(pieces[i - 1], pieces[(x = x * 1103515245 + 12345) % i]);
  for (size_t i = 0; i < pieces.size(); i += 7) pieces.push_back(pieces[i]);

  struct Case {
    const char* what;
    size_t shown_every;  // 0: none shown
    unsigned threads;
  };
  for (const Case c : {Case{"every piece, four threads", 1, 4}, Case{"every piece, one thread", 1, 1},
                       Case{"every other piece", 2, 3}, Case{"none", 0, 1}}) {
    WatchedReader reader(image_);
    FatParams q = *p;
    q.reader = &reader;
    FatOrphanCollector collector(q, skip, make_cancel_flag());
    const uint64_t table_bytes = reader.bytes_read();
    if (c.shown_every != 0) {
      std::vector<std::thread> threads;
      for (unsigned t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
          for (size_t i = t; i < pieces.size(); i += c.threads) {
            if (i % c.shown_every != 0) continue;
            collector.observe(pieces[i].first, std::span<const uint8_t>(image_).subspan(pieces[i].first, pieces[i].second));
          }
        });
      }
      for (auto& t : threads) t.join();
    }
    same_runs(collector.take_runs(make_cancel_flag()), c.what);
    if (c.shown_every == 1) {
      EXPECT_EQ(reader.bytes_read(), table_bytes) << c.what;  // nothing read again
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, FatOrphanDeepScan, ::testing::Values(512, 4096),
                         [](const auto& info) { return "Cluster" + std::to_string(info.param); });

}  // namespace
}  // namespace kd
