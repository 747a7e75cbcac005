/*
 * Builds small FAT volumes in memory, runs the directory walk over them and compares the decoded
 * events with the expected paths, start clusters and scores. Most walk tests take the same route:
 * fill an image, wrap it in a reader, parse the boot sector, scan into a recording sink, then
 * decode what the sink holds. Wrapper readers and sinks inject a read failure or a cancel at a
 * known point in that route. A second group runs the whole scan driver on images made by an
 * external script and checks the result against the script's manifest. The last tests read file
 * contents directly from a start cluster.
 */
#include "fat/fat_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>

#include "common/crypto.h"
#include "device/device_reader.h"
#include "fat/fat_file.h"
#include "fat/fat_test_image.h"
#include "found/path_bound.h"
#include "scan/scan_driver.h"
#include "testing/scan_test_support.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using testing::append;
using testing::Fat16Image;
using testing::long_name_entries;
using testing::short_entry;

// The two entries that open every FAT subdirectory. A parent of 0 stands for the root directory,
// even though the root has no cluster of that number.
std::vector<uint8_t> dots(uint32_t self, uint32_t parent) {
  std::vector<uint8_t> d = short_entry(".", 0x10, self, 0);
  append(d, short_entry("..", 0x10, parent, 0));
  return d;
}

// Root: live folder LIVE (clusters 2, 3), deleted folder with a long name at
// cluster 4, a deleted folder at cluster 0, a deleted folder that points at
// LIVE again, and deleted files of which only one is reportable.
Fat16Image sample_volume() {
  // The order of the root entries matters: folders are walked last pushed first, so DUP claims
  // cluster 2 before LIVE does. EMPTY has no size, NOCLUS starts below cluster 2, the first data
  // cluster, and ALIVE is not deleted, so none of the three is reported.
  Fat16Image img;
  std::vector<uint8_t> root;
  append(root, short_entry("LIVE", 0x10, 2, 0));
  append(root, long_name_entries(u"Old folder", true));
  append(root, short_entry("OLDFOL~1", 0x10, 4, 0, 0x5284, 0x6000, true));
  append(root, short_entry("NOWHERE", 0x10, 0, 0, 0x5284, 0x6000, true));
  append(root, short_entry("DUP", 0x10, 2, 0, 0x5284, 0x6000, true));
  append(root, short_entry("GONE    TXT", 0x20, 10, 100, 0x5284, 0x6000, true));
  append(root, short_entry("EMPTY   TXT", 0x20, 11, 0, 0x5284, 0x6000, true));
  append(root, short_entry("NOCLUS  TXT", 0x20, 1, 5, 0x5284, 0x6000, true));
  append(root, short_entry("ALIVE   TXT", 0x20, 12, 5));
  img.write_root(root);
  std::vector<uint8_t> live = dots(2, 0);
  // Two dot entries and 14 fillers make 16 entries of 32 bytes, exactly one 512-byte cluster. With
  // no zero entry to end the directory early, DEEP.BIN in cluster 3 is found only if the walk
  // follows the chain.
  for (int i = 0; i < 14; ++i) append(live, short_entry("FILLER" + std::to_string(i % 10), 0x20, 30, 1));
  img.write_cluster(2, live);
  img.write_cluster(3, short_entry("DEEP    BIN", 0x20, 20, 5, 0x5284, 0x6000, true));
  img.set_fat(2, 3);
  img.set_fat(3, 0xFFFF);
  std::vector<uint8_t> old = dots(4, 0);
  append(old, long_name_entries(u"inside.txt", true));
  append(old, short_entry("INSIDE  TXT", 0x20, 21, 9, 0x5284, 0x6000, true));
  // Cluster 4 gets no FAT entry, as for a folder whose chain was freed on deletion. The walk must
  // still read this first cluster to find inside.txt.
  img.write_cluster(4, old);
  return img;
}

struct Walk {
  RecordingEventSink sink;
  uint64_t files = 0;
  testing::DecodedScan scan;
};

// Runs one scan and decodes its events. Each call without a cancel argument gets a fresh flag, so
// one test cannot cancel another.
std::unique_ptr<Walk> walk(const ByteReader& reader, const CancelFlag& cancel = make_cancel_flag(),
                           EventSink* through = nullptr) {
  auto w = std::make_unique<Walk>();
  auto p = parse_fat_boot_sector(reader);
  // A fatal assertion needs a function returning void, so a failed parse is recorded here and an
  // empty Walk is returned, with no entries and a file count of 0.
  EXPECT_TRUE(p);
  if (!p) return w;
  w->files = scan_fat_volume(through ? *through : w->sink, *p, cancel);
  w->scan = testing::decode_scan(w->sink);
  return w;
}

TEST(FatWalk, ReportsDeletedEntriesOnceAndWalksEveryFolder) {
  MemoryReader r(sample_volume().bytes);
  auto w = walk(r);
  std::map<std::string, std::pair<uint64_t, int>> got;  // path -> record, score
  for (const auto& e : w->scan.entries) {
    got[e["path"]] = {e["record_number"].get<uint64_t>(), e["recoverability_score"].get<int>()};
    EXPECT_EQ(e["source"], "FatDirectory");
  }
  // The record number is the entry's start cluster, and the first character of a deleted short
  // name comes back as an underscore. DEEP.BIN is listed under _UP and not under LIVE, because DUP
  // reaches their shared cluster first. Folders score 60 here and files 65.
  const std::map<std::string, std::pair<uint64_t, int>> want = {
      {"\\Old folder", {4, 60}},        {"\\_OWHERE", {0, 60}},
      {"\\_UP", {2, 60}},               {"\\_ONE.TXT", {10, 65}},
      {"\\_UP\\_EEP.BIN", {20, 65}},   {"\\Old folder\\inside.txt", {21, 65}},
  };
  EXPECT_EQ(got, want);
  // Folders are left out of this count: of the six entries only _ONE.TXT, _EEP.BIN and inside.txt
  // are files.
  EXPECT_EQ(w->files, 3u);
  EXPECT_EQ(w->scan.types.front(), "Started");
  EXPECT_EQ(w->scan.events.front()["data"]["phase"], "filesystem");
  EXPECT_EQ(w->scan.events.front()["data"]["total_bytes"], 5000u * 512);
  EXPECT_EQ(w->scan.count("Progress"), 3u);  // root, DUP (taken first: last pushed), Old folder; LIVE is DUP again
  EXPECT_EQ(w->scan.count("Finished"), 0u);   // the driver sends it after carving
  // Progress may repeat a value but must not go backwards or pass the total announced in Started.
  uint64_t prev = 0;
  for (const auto& ev : w->scan.events) {
    if (ev["type"] != "Progress") continue;
    const uint64_t b = ev["data"]["bytes_scanned"];
    EXPECT_GE(b, prev);
    EXPECT_LE(b, 5000u * 512);
    prev = b;
  }
}

// A chain of nested folders, each holding a deleted file: the paths of
// folders past a fixed depth are cut to "\…\<deep>" (the file keeps its
// name), so that a crafted volume cannot make each entry carry a longer path
// than the last.  Every file is still listed.
TEST(FatWalk, PathsOfDeepFoldersAreCut) {
  // Must be greater than kMaxPathFolders, or the branch for cut paths below is never taken.
  constexpr uint32_t kDepth = 200;
  Fat16Image img;
  // Eight characters, the full length of a short name's base, plus the terminator: level 1 is
  // L0000001.
  auto level = [](uint32_t k) {
    char name[9];
    std::snprintf(name, sizeof name, "L%07u", k);
    return std::string(name);
  };
  // Eleven characters in the padded 8+3 form, plus the terminator: file 1 is "F0001   TXT".
  auto file = [](uint32_t k) {
    char name[12];
    std::snprintf(name, sizeof name, "F%04u   TXT", k);
    return std::string(name);
  };
  img.write_root(short_entry(level(1), 0x10, 2, 0));
  for (uint32_t k = 1; k <= kDepth; ++k) {
    // Folder k lives in cluster k + 1, so level 1 is at cluster 2 and level 200 at cluster 201.
    const uint32_t c = k + 1;
    std::vector<uint8_t> d = dots(c, k == 1 ? 0 : c - 1);
    // All the deleted files share start cluster 4000, well clear of the folders' clusters.
    append(d, short_entry(file(k), 0x20, 4000, 5, 0x5284, 0x6000, true));
    if (k < kDepth) append(d, short_entry(level(k + 1), 0x10, c + 1, 0));
    img.write_cluster(c, d);
    img.set_fat(c, 0xFFFF);
  }
  MemoryReader r(img.bytes);
  auto w = walk(r);
  // Keyed by name, since the names are unique while the folders past the limit share one cut path.
  // The live folders are not listed, so the map holds exactly one item per level.
  std::map<std::string, std::string> got;  // name -> path
  for (const auto& e : w->scan.entries) got[e["name"]] = e["path"];
  ASSERT_EQ(got.size(), kDepth);
  for (uint32_t k = 1; k <= kDepth; ++k) {
    // For k = 1 the digits 0001 are taken from "F0001   TXT", giving _0001.TXT.
    const std::string name = "_" + file(k).substr(1, 4) + ".TXT";  // a deleted short name
    std::string want;
    if (k <= kMaxPathFolders) {
      for (uint32_t j = 1; j <= k; ++j) want += "\\" + level(j);
    } else {
      want = std::string(kDeepFolders);
    }
    want += "\\" + name;
    EXPECT_EQ(got[name], want) << k;
  }
}

// Each case gives links for a directory that starts at cluster 2 and the number of bytes the read
// must return, which shows where it stopped.
TEST(FatWalk, DirectoryChainsEndAtEveryGuard) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint16_t>> fat;
    // The cluster whose first entry is overwritten with zeros, the FAT mark for the end of a
    // directory.
    uint32_t end_marker_cluster;  // 0: none
    size_t bytes;
  };
  // The first cluster is read whatever its own FAT entry says, so a free, bad or out-of-range link
  // still yields 512 bytes. In the loop case 2 leads to 3 and back to 2, which was already read,
  // so the result is 1024. In the last case cluster 3 is returned whole, but its zero entry keeps
  // cluster 4 from being read.
  const Case cases[] = {
      {"end mark", {{2, 3}, {3, 0xFFFF}}, 0, 1024},
      {"loop back to the first cluster", {{2, 3}, {3, 2}}, 0, 1024},
      {"bad-cluster mark", {{2, 0xFFF7}}, 0, 512},
      {"free entry", {{2, 0}}, 0, 512},
      {"reserved value 1", {{2, 1}}, 0, 512},
      {"cluster past the volume's last", {{2, 0xF000}}, 0, 512},
      {"end-of-directory entry stops the read", {{2, 3}, {3, 4}, {4, 0xFFFF}}, 3, 1024},
  };
  for (const auto& c : cases) {
    Fat16Image img;
    for (uint32_t cl = 2; cl <= 4; ++cl) {
      std::vector<uint8_t> full;
      // Sixteen 32-byte entries fill the cluster, so only the FAT links can stop the read unless a
      // case adds an end marker.
      for (int i = 0; i < 16; ++i) append(full, short_entry("F", 0x20, 9, 1));
      img.write_cluster(cl, full);
    }
    // Has to come after the loop above, which would otherwise fill the marker over again.
    if (c.end_marker_cluster) img.write_cluster(c.end_marker_cluster, std::vector<uint8_t>(32, 0));
    for (auto [cl, v] : c.fat) img.set_fat(cl, v);
    MemoryReader r(img.bytes);
    auto p = parse_fat_boot_sector(r);
    ASSERT_TRUE(p);
    auto bytes = read_fat_directory(*p, 2);
    ASSERT_TRUE(bytes) << c.what;
    EXPECT_EQ(bytes->size(), c.bytes) << c.what;
  }
}

// Fails every read that touches [bad_from, bad_to).
class FailingRange final : public ByteReader {
 public:
  FailingRange(std::vector<uint8_t> data, uint64_t from, uint64_t to)
      : inner_(std::move(data)), from_(from), to_(to) {}
  IoResult<size_t> read_at(uint64_t pos, std::span<uint8_t> buf) const override {
    // Both ranges are half open. With a bad range starting at 1000, a 512-byte read at 488 ends at
    // 1000 and passes, while one at 489 touches byte 1000 and fails as a whole.
    if (pos < to_ && pos + buf.size() > from_) {
      return unexpected(IoError::custom(IoKind::Other, "injected read failure"));
    }
    return inner_.read_at(pos, buf);
  }
  uint64_t length() const override { return inner_.length(); }

 private:
  MemoryReader inner_;
  uint64_t from_, to_;
};

TEST(FatWalk, UnreadableDirectoryIsSkippedAndTheWalkGoesOn) {
  // Cluster 4 holds the contents of Old folder. The folder's own entry is in the root, so it must
  // still be listed although nothing inside it can be.
  const uint64_t bad = Fat16Image::cluster_at(4);
  FailingRange r(sample_volume().bytes, bad, bad + 512);
  auto w = walk(r);
  EXPECT_EQ(w->scan.find_entry("\\Old folder\\inside.txt"), nullptr);
  EXPECT_NE(w->scan.find_entry("\\Old folder"), nullptr);
  EXPECT_NE(w->scan.find_entry("\\_UP\\_EEP.BIN"), nullptr);
  // The directory that could not be read still counts as a step: root, DUP and Old folder.
  EXPECT_EQ(w->scan.count("Progress"), 3u);
}

// Sets the cancel flag when the first Progress passes through.
class CancelOnFirstProgress final : public EventSink {
 public:
  CancelOnFirstProgress(EventSink& inner, CancelFlag flag) : inner_(inner), flag_(std::move(flag)) {}
  void emit(std::string_view name, std::string payload) override {
    // The flag is set before the event is passed on, so this Progress still reaches the inner sink
    // and is counted by the test.
    if (payload.find("\"Progress\"") != std::string::npos) flag_->store(true);
    inner_.emit(name, std::move(payload));
  }

 private:
  EventSink& inner_;
  // Has to refer to the same flag the scan polls, not to a separate value, or the store in emit
  // would go unnoticed.
  CancelFlag flag_;
};

TEST(FatWalk, CancelStopsBeforeTheNextDirectoryAndFlushesEntries) {
  MemoryReader r(sample_volume().bytes);
  auto cancel = make_cancel_flag();
  // The sink must exist before the wrapper that refers to it, so the steps of walk() are done by
  // hand here.
  auto w = std::make_unique<Walk>();
  CancelOnFirstProgress through(w->sink, cancel);
  auto p = parse_fat_boot_sector(r);
  ASSERT_TRUE(p);
  scan_fat_volume(through, *p, cancel);
  w->scan = testing::decode_scan(w->sink);
  EXPECT_EQ(w->scan.count("Progress"), 1u);
  EXPECT_EQ(w->scan.entries.size(), 4u);  // the root's four deleted entries, nothing below
}

TEST(FatWalk, Fat32RootClusterZeroReadsNothing) {
  Fat16Image img;
  // Turns the FAT16 image into one that is recognised as FAT32: the FAT16 type label goes, the
  // FAT32 label is put at its own offset, and the root entry count at offset 17 becomes 0, as
  // FAT32 keeps its root in a cluster chain.
  std::memset(&img.bytes[54], 0, 8);
  std::memcpy(&img.bytes[82], "FAT32   ", 8);
  testing::put16(img.bytes, 17, 0);
  MemoryReader r(img.bytes);
  auto w = walk(r);
  // The root still produces its Progress, even though there was no cluster to read.
  EXPECT_EQ((std::vector<std::string>{"Started", "Progress"}), w->scan.types);  // and no batch
}

TEST(FatWalk, ExistingFilesAreListedOnlyWhenAskedAndReadAlongTheirChain) {
  Fat16Image img;
  std::vector<uint8_t> root;
  append(root, short_entry("LIVE", 0x10, 2, 0));
  // 1100 bytes need three clusters: 512 + 512 + 76.
  append(root, short_entry("FRAG    BIN", 0x20, 5, 1100));
  append(root, short_entry("GONE    TXT", 0x20, 10, 100, 0x5284, 0x6000, true));
  append(root, short_entry("OLD", 0x10, 3, 0, 0x5284, 0x6000, true));
  img.write_root(root);
  std::vector<uint8_t> live = dots(2, 0);
  append(live, short_entry("INNER   TXT", 0x20, 11, 5));
  img.write_cluster(2, live);
  img.set_fat(2, 0xFFFF);
  std::vector<uint8_t> old = dots(3, 0);
  append(old, short_entry("STALE   TXT", 0x20, 12, 5));  // not deleted, but inside a deleted folder
  img.write_cluster(3, old);
  // FRAG.BIN: clusters 5, 9, 7 in that order.
  img.write_cluster(5, std::vector<uint8_t>(512, 0x55));
  img.write_cluster(9, std::vector<uint8_t>(512, 0x99));
  img.write_cluster(7, std::vector<uint8_t>(512, 0x77));
  // The links run 5, 9, 7 so that the file's order differs from the order on the volume.
  img.set_fat(5, 9);
  img.set_fat(9, 7);
  img.set_fat(7, 0xFFFF);
  MemoryReader r(img.bytes);
  auto p = parse_fat_boot_sector(r);
  ASSERT_TRUE(p);

  for (bool existing : {false, true}) {
    RecordingEventSink sink;
    scan_fat_volume(sink, *p, make_cancel_flag(), FatScanOptions{.include_existing = existing});
    const auto scan = testing::decode_scan(sink);
    std::map<std::string, std::pair<bool, int>> got;  // path -> deleted, score
    for (const auto& e : scan.entries) got[e["path"]] = {e["deleted"].get<bool>(), e["recoverability_score"].get<int>()};
    // These two are expected in both modes. STALE.TXT is expected in neither: its entry is not
    // marked deleted, and its folder no longer exists.
    std::map<std::string, std::pair<bool, int>> want = {{"\\_ONE.TXT", {true, 65}}, {"\\_LD", {true, 60}}};
    if (existing) {
      want["\\LIVE"] = {false, 100};
      want["\\LIVE\\INNER.TXT"] = {false, 100};
      want["\\FRAG.BIN"] = {false, 100};
    }
    EXPECT_EQ(got, want) << existing;
    if (!existing) continue;
    const Json* frag = scan.find_entry("\\FRAG.BIN");
    ASSERT_NE(frag, nullptr);
    std::vector<uint8_t> bytes;
    // The record number is passed on just as the scan listed it. The callback may receive the data
    // in several pieces, so it appends them in order.
    auto n = read_fat_file(*p, (*frag)["record_number"].get<uint64_t>(), 1100, [&](std::span<const uint8_t> b) -> IoResult<void> {
      bytes.insert(bytes.end(), b.begin(), b.end());
      return {};
    });
    ASSERT_TRUE(n);
    ASSERT_EQ(bytes.size(), 1100u);
    EXPECT_EQ(bytes[0], 0x55);
    // This byte tells the two ways of reading apart: following the chain finds cluster 9 here,
    // while reading on from cluster 5 would find cluster 6.
    EXPECT_EQ(bytes[600], 0x99);
    EXPECT_EQ(bytes[1099], 0x77);
  }
}

// ---- Volumes made by mkfs.fat and mtools -------------------------------

struct FatFixture {
  std::filesystem::path image, manifest;
  bool ok = false;
  std::string log;
};

// Makes the image and manifest for one FAT type on first use and keeps the outcome, failures
// included, so the script runs once per type in a test process. Map elements stay in place when
// others are added, so references handed out earlier remain valid.
const FatFixture& fat_fixture(int type) {
  static testing::TempDir dir;
  static std::map<int, FatFixture> made;
  auto it = made.find(type);
  if (it != made.end()) return it->second;
  FatFixture f;
  f.image = dir / ("fat" + std::to_string(type) + ".img");
  f.manifest = dir / ("fat" + std::to_string(type) + ".tsv");
  const auto script = testing::source_dir() / "engine/src/fat/testdata/make_fat_fixture.sh";
  auto r = testing::run_command(script.string() + " " + std::to_string(type) + " " +
                                    testing::shell_quote(f.image) + " " + testing::shell_quote(f.manifest),
                                120);
  f.ok = r.exit_code == 0;
  f.log = r.output;
  return made.emplace(type, f).first->second;
}

// The parameter is the FAT entry width in bits: 12, 16 or 32.
class FatFixtureScan : public ::testing::TestWithParam<int> {};

TEST_P(FatFixtureScan, ListsExactlyWhatWasDeletedAndReadsItBack) {
  KD_REQUIRE_TOOL("mkfs.fat");
  KD_REQUIRE_TOOL("mcopy");
  const FatFixture& fx = fat_fixture(GetParam());
  ASSERT_TRUE(fx.ok) << fx.log;
  const auto rows = testing::read_manifest(fx.manifest);
  // Guards against a manifest that is nearly empty, with which the comparisons below would pass
  // without testing much.
  ASSERT_GE(rows.size(), 10u);

  RecordingEventSink sink;
  VolumeSource src{fx.image.string(), 0, std::filesystem::file_size(fx.image), false};
  auto result = testing::run_scan_on_thread(sink, src, /*deep_scan=*/false, make_cancel_flag());
  ASSERT_TRUE(result) << result.error();
  const auto scan = testing::decode_scan(sink);
  ASSERT_GE(scan.types.size(), 3u);
  EXPECT_EQ(scan.types.front(), "Started");
  EXPECT_EQ(scan.events.front()["data"]["phase"], "filesystem");
  EXPECT_EQ(scan.types.back(), "Finished");
  EXPECT_EQ(scan.count("Finished"), 1u);
  EXPECT_EQ(scan.count("Started"), 1u);  // no deep_scan phase
  EXPECT_EQ(scan.count("Error"), 0u);
  size_t files = 0;
  // entries_found counts files only, so the manifest's folders are left out of the sum.
  for (const auto& r : rows) files += !r.is_dir;
  EXPECT_EQ(scan.events.back()["data"]["entries_found"], files);
  testing::expect_entries_match_manifest(scan, rows);

  // Files whose clusters follow each other read back byte for byte.
  auto reader = open_device_reader(src.device_path, src.size_bytes, 0);
  ASSERT_TRUE(reader);
  auto params = parse_fat_boot_sector(*reader);
  ASSERT_TRUE(params);
  for (const auto& r : rows) {
    // Files in other layouts are checked for being listed, but their contents are not compared
    // here.
    if (r.layout != "consecutive") continue;
    const Json* e = scan.find_entry(r.path);
    ASSERT_NE(e, nullptr);
    Sha256 h;
    auto n = read_fat_file(*params, (*e)["record_number"].get<uint64_t>(), r.size,
                           [&](std::span<const uint8_t> b) -> IoResult<void> {
                             h.update(b);
                             return {};
                           });
    ASSERT_TRUE(n) << r.path;
    // The hash alone would not say whether the read came up short, so the number of bytes
    // delivered is checked first.
    EXPECT_EQ(*n, r.size);
    const auto digest = h.finish();
    EXPECT_EQ(to_hex(digest), r.sha256) << r.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Types, FatFixtureScan, ::testing::Values(12, 16, 32),
                         [](const auto& info) { return "Fat" + std::to_string(info.param); });

TEST(FatFile, ReadsConsecutiveClustersUpToTheDataAreaEnd) {
  Fat16Image img;
  // Neither cluster gets a FAT entry, so there is no chain to follow and the read has to go on
  // from cluster 5 to cluster 6.
  img.write_cluster(5, std::vector<uint8_t>(512, 0xA5));
  img.write_cluster(6, std::vector<uint8_t>(512, 0x5A));
  MemoryReader r(img.bytes);
  auto p = parse_fat_boot_sector(r);
  ASSERT_TRUE(p);
  std::vector<uint8_t> got;
  auto sink = [&](std::span<const uint8_t> b) -> IoResult<void> {
    got.insert(got.end(), b.begin(), b.end());
    return {};
  };
  // The high 32 bits of a record number are not part of the cluster.
  auto n = read_fat_file(*p, (uint64_t{1} << 32) | 5, 700, sink);
  ASSERT_TRUE(n);
  ASSERT_EQ(got.size(), 700u);
  // 700 bytes are the whole of cluster 5 and 188 bytes of cluster 6, so the boundary lies between
  // indexes 511 and 512.
  EXPECT_EQ(got[511], 0xA5);
  EXPECT_EQ(got[512], 0x5A);

  // The callback appends to the same vector, so the first read's bytes are dropped before the
  // next.
  got.clear();
  // max_cluster() is itself a valid cluster. Asking for more than is left gives a short count and
  // not an error.
  auto tail = read_fat_file(*p, p->max_cluster(), 4096, sink);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, 512u);  // only the last cluster is left on the volume

  // Data clusters are numbered from 2, so 0 and 1 fall just below the valid range and
  // max_cluster() + 1 just above it.
  for (uint64_t bad : {uint64_t{0}, uint64_t{1}, uint64_t{p->max_cluster()} + 1}) {
    auto e = read_fat_file(*p, bad, 10, sink);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "corrupt structure: deleted file's starting cluster is out of range");
  }
}

}  // namespace
}  // namespace kd
