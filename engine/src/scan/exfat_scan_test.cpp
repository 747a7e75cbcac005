/*
 * Tests the exFAT path from raw directory bytes to recovered file contents. Entry sets built in
 * memory are decoded directly, then placed in a small image whose allocation table is set by hand,
 * so that scans, directory reads and file reads meet loops, free entries and the end of the heap.
 * The last two tests run scripts that make real volumes and compare the scan with what the scripts
 * recorded. A record number links scan and recovery: the scan reports it with an entry, and
 * read_exfat_file takes it with the size to find the first cluster and choose between one run and
 * the table.
 */
#include "exfat/exfat_scan.h"

#include <gtest/gtest.h>

#include <map>

#include "common/crypto.h"
#include "device/device_reader.h"
#include "exfat/exfat_directory.h"
#include "exfat/exfat_file.h"
#include "exfat/exfat_test_image.h"
#include "scan/scan_driver.h"
#include "testing/scan_test_support.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using testing::append;
using testing::entry_set;
using testing::ExfatImage;
using testing::EntrySetFields;

// All the sets share one buffer, so a malformed one must also leave the decoder in step for the
// set behind it. Of eight full sets five come out; the short name, the one without a stream entry
// and "." are dropped.
TEST(ExfatDirectory, DecodesSetsAndSkipsMalformedOnes) {
  std::vector<uint8_t> d;
  append(d, entry_set({u"contiguous.bin", false, 7, 5000, true, true}));
  // SecondaryCount 19: a stray entry; decoding resumes 32 bytes later.
  std::vector<uint8_t> stray(32, 0);
  stray[0] = 0x85;
  // The format allows at most 18 secondary entries: one stream extension and 17 names. A decoder
  // that trusted the 19 would jump 20 * 32 = 640 bytes and lose "after stray".
  stray[1] = 19;
  append(d, stray);
  append(d, entry_set({u"after stray", false, 8, 10, false, false}));
  // NameLength 20 but one File Name entry: dropped.
  auto short_name = entry_set({u"fifteen letters", false, 9, 10});
  // Byte 3 of the second entry is NameLength. A File Name entry holds 15 UTF-16 units, so 20 units
  // need two of them and this set has one.
  short_name[32 + 3] = 20;
  append(d, short_name);
  // No Stream Extension as second entry: dropped.
  auto no_stream = entry_set({u"x", false, 9, 10});
  // 0xC1 is the type of a File Name entry, put where the stream extension (0xC0) must stand.
  // Without that entry there is no first cluster or length to report.
  no_stream[32] = 0xC1;
  append(d, no_stream);
  EntrySetFields zero_stamp{u"zero stamp", false, 10, 1};
  // A zero stamp has month 0 and day 0, which is no date. The entry must survive with its modified
  // time left empty.
  zero_stamp.stamp = 0;
  append(d, entry_set(zero_stamp));
  EntrySetFields month13{u"month thirteen", false, 11, 1};
  // The year since 1980 starts at bit 25, the month at bit 21 and the day at bit 16. Month 13 fits
  // the four-bit field but not the calendar, so again only the time is lost.
  month13.stamp = (41u << 25) | (13u << 21) | (1u << 16);
  append(d, entry_set(month13));
  append(d, entry_set({u".", true, 2, 0}));
  // 33 plain units and a surrogate pair make 35, spread over three File Name entries as 15, 15 and
  // 5. The pair must come out as one character.
  append(d, entry_set({u"a name longer than fifteen units \U0001F600", true, 12, 512, false, false}));
  const auto e = decode_exfat_directory(d);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].name, "contiguous.bin");
  EXPECT_TRUE(e[0].deleted);
  EXPECT_TRUE(e[0].no_fat_chain);
  EXPECT_EQ(e[0].data_length, 5000u);
  EXPECT_EQ(e[0].first_cluster, 7u);
  EXPECT_EQ(e[0].modified, 1614834368);
  EXPECT_EQ(e[1].name, "after stray");
  EXPECT_FALSE(e[1].deleted);
  EXPECT_FALSE(e[1].no_fat_chain);
  EXPECT_EQ(e[2].name, "zero stamp");
  EXPECT_FALSE(e[2].modified.has_value());
  EXPECT_EQ(e[3].name, "month thirteen");
  EXPECT_FALSE(e[3].modified.has_value());
  EXPECT_EQ(e[4].name, "a name longer than fifteen units \U0001F600");
  EXPECT_TRUE(e[4].is_dir);
}

TEST(ExfatDirectory, StopsAtTheEndMarkerAndAtASetCrossingTheEnd) {
  std::vector<uint8_t> d = entry_set({u"one", false, 3, 1});
  // An entry of type 0 ends the directory, so the valid set behind it must not be decoded.
  append(d, std::vector<uint8_t>(32, 0));
  append(d, entry_set({u"two", false, 4, 1}));
  EXPECT_EQ(decode_exfat_directory(d).size(), 1u);

  std::vector<uint8_t> cut = entry_set({u"one", false, 3, 1});
  auto crossing = entry_set({u"two", false, 4, 1});
  // The set loses its last 32 bytes, the File Name entry, while its count still claims it. A set
  // that runs past the buffer is dropped and the one before it is kept.
  crossing.resize(crossing.size() - 32);
  append(cut, crossing);
  EXPECT_EQ(decode_exfat_directory(cut).size(), 1u);

  // A set whose name is whole before an end-of-directory slot among its
  // secondary entries: cut there, and nothing after it is read.
  std::vector<uint8_t> over = entry_set({u"one", false, 3, 1});
  // The set really has two secondary entries, stream and name. Claiming three makes the zero slot
  // appended next its last one, so "one" is dropped although its name is complete.
  over[1] = 3;
  append(over, std::vector<uint8_t>(32, 0));
  append(over, entry_set({u"two", false, 4, 1}));
  EXPECT_EQ(decode_exfat_directory(over).size(), 0u);
}

// A 32-byte entry that is neither a File entry nor the end of the directory.
std::vector<uint8_t> filler_entry() {
  std::vector<uint8_t> e(32, 0);
  e[0] = 0x83;  // a volume label entry
  return e;
}

// Root (clusters 2, 6): a deleted contiguous file, a deleted chained file, a
// zero-length and a cluster-1 file (not reported), a deleted folder at 3 and
// a live contiguous folder of two clusters (4, 5) whose table entries are 0
// with a deleted file in its second cluster.
ExfatImage sample_volume() {
  ExfatImage img;
  std::vector<uint8_t> root;
  append(root, entry_set({u"photo.jpg", false, 10, 5000, true}));
  append(root, entry_set({u"chained.bin", false, 30, 900, false}));
  append(root, entry_set({u"empty.txt", false, 31, 0, false}));
  append(root, entry_set({u"nowhere.txt", false, 1, 10, false}));
  append(root, entry_set({u"Old folder", true, 3, 512, true}));
  append(root, entry_set({u"Live folder", true, 4, 1024, true, false}));
  // The root spans clusters 2 and 6 along its chain.
  img.write_cluster(2, std::vector<uint8_t>(root.begin(), root.begin() + 512));
  img.write_cluster(6, std::vector<uint8_t>(root.begin() + 512, root.end()));
  img.set_fat(2, 6);
  img.set_fat(6, 0xFFFFFFFF);
  img.write_cluster(3, entry_set({u"inside.txt", false, 40, 7, true}));
  std::vector<uint8_t> full;
  // Five sets of 96 bytes and the 32-byte filler make exactly one 512-byte cluster. These files
  // are live, so the scan must not list them.
  for (int i = 0; i < 5; ++i) append(full, entry_set({u"live " + std::u16string(1, u'0' + i), false, 50, 1, true, false}));
  append(full, filler_entry());
  img.write_cluster(4, full);  // full: no end-of-directory entry
  img.write_cluster(5, entry_set({u"second cluster.txt", false, 60, 99, true}));
  return img;
}

TEST(ExfatWalk, ReportsDeletedEntriesAndReadsContiguousFoldersWhole) {
  ExfatImage img = sample_volume();
  MemoryReader r(img.bytes);
  auto p = parse_exfat_boot_sector(r);
  ASSERT_TRUE(p);
  RecordingEventSink sink;
  const uint64_t files = scan_exfat_volume(sink, *p, make_cancel_flag());
  const auto scan = testing::decode_scan(sink);
  // Keyed by full path, so the comparison does not depend on the order in which folders are
  // visited.
  std::map<std::string, std::pair<uint64_t, int>> got;
  for (const auto& e : scan.entries) {
    got[e["path"]] = {e["record_number"].get<uint64_t>(), e["recoverability_score"].get<int>()};
    EXPECT_EQ(e["source"], "ExfatDirectory");
  }
  // Contiguous files score 80 and chained ones 65, and a deleted folder scores 65 even when
  // contiguous. The flag in the record number tells recovery that the clusters are consecutive.
  const std::map<std::string, std::pair<uint64_t, int>> want = {
      {"\\photo.jpg", {kExfatContiguousFlag | 10, 80}},
      {"\\chained.bin", {30, 65}},
      {"\\Old folder", {kExfatContiguousFlag | 3, 65}},
      {"\\Old folder\\inside.txt", {kExfatContiguousFlag | 40, 80}},
      {"\\Live folder\\second cluster.txt", {kExfatContiguousFlag | 60, 80}},
  };
  EXPECT_EQ(got, want);
  // Five entries are listed, but the returned count leaves out "Old folder".
  EXPECT_EQ(files, 4u);
  EXPECT_EQ(scan.types.front(), "Started");
  // 16 sectors before the heap and 100 one-sector clusters, numbered 2 to 101.
  EXPECT_EQ(scan.events.front()["data"]["total_bytes"], 116u * 512);
  EXPECT_EQ(scan.count("Progress"), 3u);
}

// Each case makes the table end cluster 20's chain in a different way. A broken chain is not an
// error: the clusters read up to that point are returned.
TEST(ExfatWalk, DirectoryReadsStopAtChainGuards) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> fat;
    size_t bytes;
  };
  const Case cases[] = {
      {"end mark", {{20, 21}, {21, 0xFFFFFFFF}}, 1024},
      {"loop", {{20, 21}, {21, 20}}, 1024},
      {"bad-cluster mark", {{20, 0xFFFFFFF7}}, 512},
      {"free entry", {{20, 0}}, 512},
      {"cluster past the heap", {{20, 500}}, 512},
  };
  for (const auto& c : cases) {
    ExfatImage img;
    std::vector<uint8_t> full;
    // Both clusters are filled without an end-of-directory entry, so only the table can stop the
    // read.
    for (int i = 0; i < 5; ++i) append(full, entry_set({u"f", false, 50, 1}));
    append(full, filler_entry());
    img.write_cluster(20, full);
    img.write_cluster(21, full);
    for (auto [cl, v] : c.fat) img.set_fat(cl, v);
    MemoryReader r(img.bytes);
    auto p = parse_exfat_boot_sector(r);
    ASSERT_TRUE(p);
    // The length passed is 0, yet whole clusters come back: for a chained folder these reads are
    // bounded by the table, not by DataLength.
    auto bytes = read_exfat_directory(*p, 20, false, 0);
    ASSERT_TRUE(bytes) << c.what;
    EXPECT_EQ(bytes->size(), c.bytes) << c.what;
  }
  // A contiguous folder is its DataLength, whatever the table says.
  ExfatImage img;
  for (uint32_t c = 20; c <= 22; ++c) img.write_cluster(c, std::vector<uint8_t>(512, 0x83));
  MemoryReader r(img.bytes);
  auto p = parse_exfat_boot_sector(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(read_exfat_directory(*p, 20, true, 1536)->size(), 1536u);
  EXPECT_EQ(read_exfat_directory(*p, 100, true, 4096)->size(), 512u);  // the heap ends after cluster 101
  // A first cluster past the heap gives an empty result rather than an error.
  EXPECT_EQ(read_exfat_directory(*p, 102, true, 4096)->size(), 0u);
}

// Gathers what a read delivers and can refuse data on demand. The sink keeps a pointer to this
// object, so the object must outlive it and stay where it is.
struct Collect {
  std::vector<uint8_t> bytes;
  size_t fail_after = SIZE_MAX;  // calls
  size_t calls = 0;
  ByteSink sink() {
    return [this](std::span<const uint8_t> b) -> IoResult<void> {
      // The counter moves on refused calls too. With fail_after 0 the first call fails; with the
      // default no call does in practice.
      if (calls++ >= fail_after) return unexpected(IoError::custom(IoKind::WriteZero, "preview size limit reached"));
      bytes.insert(bytes.end(), b.begin(), b.end());
      return {};
    };
  }
};

TEST(ExfatFile, ContiguousFilesAreOneRunAndOthersFollowTheTable) {
  ExfatImage img;
  // Each cluster is filled with its own number, so the first byte of every 512-byte piece shows
  // which cluster it came from.
  for (uint32_t c = 5; c <= 9; ++c) img.write_cluster(c, std::vector<uint8_t>(512, static_cast<uint8_t>(c)));
  img.set_fat(5, 6);
  img.set_fat(6, 5);  // a loop
  MemoryReader r(img.bytes);
  auto p = parse_exfat_boot_sector(r);
  ASSERT_TRUE(p);

  struct Case {
    const char* what;
    uint64_t record;
    uint64_t size;
    std::vector<uint8_t> firsts;  // first byte of each 512-byte piece read
    uint64_t count;
  };
  const Case cases[] = {
      {"contiguous, table entries 0", exfat_record_number(7, true), 1200, {7, 8, 9}, 1200},
      {"chain that loops back stops at the repeat", exfat_record_number(5, false), 5000, {5, 6}, 1024},
      {"chain ending at a free entry", exfat_record_number(7, false), 1200, {7}, 512},
      {"size 0", exfat_record_number(7, false), 0, {}, 0},
      {"first cluster past the heap", exfat_record_number(200, true), 100, {}, 0},
      {"contiguous run cut at the heap's end", exfat_record_number(101, true), 5000, {0}, 512},
  };
  for (const auto& c : cases) {
    Collect out;
    // A chain that ends early is a success with a short count. For example, cluster 7 read through
    // the table gives 512 of 1200 bytes, because its table entry is 0; read as contiguous it gives
    // 512 + 512 + 176.
    auto n = read_exfat_file(*p, c.record, c.size, out.sink());
    ASSERT_TRUE(n) << c.what;
    EXPECT_EQ(*n, c.count) << c.what;
    ASSERT_EQ(out.bytes.size(), c.count) << c.what;
    for (size_t i = 0; i < c.firsts.size(); ++i) EXPECT_EQ(out.bytes[i * 512], c.firsts[i]) << c.what;
  }

  Collect none;
  // Cluster numbers start at 2, so 1 can never hold data and is an error, unlike cluster 200
  // above, which gives an empty success.
  auto bad = read_exfat_file(*p, exfat_record_number(1, true), 10, none.sink());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "corrupt structure: cannot recover a file with no valid first cluster");

  Collect limited;
  // The first write is refused, and the sink's own error must come back from the read instead of a
  // short count.
  limited.fail_after = 0;
  auto full = read_exfat_file(*p, exfat_record_number(7, false), 100, limited.sink());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "I/O error: preview size limit reached");
}

// Counts the bytes read through it.
class CountingReader final : public ByteReader {
 public:
  explicit CountingReader(const ByteReader& r) : r_(r) {}
  // Adds the bytes actually returned, not those asked for, and nothing for a failed read.
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    auto n = r_.read_at(offset, buf);
    if (n) bytes += *n;
    return n;
  }
  uint64_t length() const override { return r_.length(); }
  // Mutable because read_at is const in the interface.
  mutable uint64_t bytes = 0;

 private:
  const ByteReader& r_;
};

TEST(ExfatWalk, ReadsLargeClustersInGrowingPiecesUpToTheEnd) {
  // 16 KiB clusters.  A folder whose end lies in its first 4 KiB costs
  // 4 KiB; one whose first cluster is full is read in pieces of 4, 8 and
  // 4 KiB, then its second cluster in one piece.
  ExfatImage img;
  constexpr size_t kCluster = 16384;
  // Byte 109 of the boot sector is the shift from sectors to clusters: 2^5 = 32 sectors of 512
  // bytes make 16 KiB.
  img.bytes[109] = 5;
  // The cluster count at offset 92 has to match the resized image, which holds clusters 2 to 11.
  testing::put32(img.bytes, 92, 10);
  img.bytes.resize(16 * 512 + 10 * kCluster);
  auto at = [](uint32_t c) { return 16 * size_t{512} + (c - 2) * kCluster; };
  std::vector<uint8_t> small = entry_set({u"small.txt", false, 9, 1});
  std::copy(small.begin(), small.end(), img.bytes.begin() + static_cast<ptrdiff_t>(at(3)));
  for (size_t k = 0; k + 32 <= kCluster; k += 32) img.bytes[at(4) + k] = 0x83;
  // The last filler starts at 4960, so the directory ends at byte 4992 of cluster 5. The piece
  // size has grown to a whole cluster by then, so all 16 KiB are still read.
  for (size_t k = 0; k + 32 <= 5000; k += 32) img.bytes[at(5) + k] = 0x83;
  img.set_fat(4, 5);
  img.set_fat(5, 0xFFFFFFFF);
  MemoryReader mem(img.bytes);
  auto p = parse_exfat_boot_sector(mem);
  ASSERT_TRUE(p);
  struct Case {
    uint32_t first;
    size_t bytes;
  };
  for (const Case c : {Case{3, 4096}, Case{4, kCluster + kCluster}}) {
    CountingReader counted(mem);
    auto bytes = read_exfat_directory(*p, c.first, false, 0, &counted);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), c.bytes) << c.first;
    EXPECT_EQ(counted.bytes, c.bytes) << c.first;
  }
  CountingReader counted(mem);
  // A contiguous folder also stops at its end entry: DataLength allows 16 KiB, but 4 KiB are read.
  EXPECT_EQ(decode_exfat_directory(*read_exfat_directory(*p, 3, true, kCluster, &counted)).size(), 1u);
  EXPECT_EQ(counted.bytes, 4096u);
}

// ---- A volume made by mkfs.exfat and written through exfat-fuse -------

struct ExfatFixture {
  std::filesystem::path image, manifest;
  bool ok = false;
  std::string log;
};

// Builds the volume on the first call and keeps it for the rest of the process. A failed script is
// remembered too, with its output in log for the caller's assertion. The directory is declared
// first so that it exists before the script writes into it.
const ExfatFixture& exfat_fixture() {
  static testing::TempDir dir;
  static ExfatFixture f = [] {
    ExfatFixture x;
    x.image = dir / "exfat.img";
    x.manifest = dir / "exfat.tsv";
    const auto script = testing::source_dir() / "engine/src/exfat/testdata/make_exfat_fixture.sh";
    auto r = testing::run_command(
        script.string() + " " + testing::shell_quote(x.image) + " " + testing::shell_quote(x.manifest), 120);
    x.ok = r.exit_code == 0;
    x.log = r.output;
    return x;
  }();
  return f;
}

TEST(ExfatFixtureScan, ListsExactlyWhatWasDeletedAndReadsItBack) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("mkfs.exfat");
  KD_REQUIRE_TOOL("mount.exfat-fuse");
  const ExfatFixture& fx = exfat_fixture();
  ASSERT_TRUE(fx.ok) << fx.log;
  const auto rows = testing::read_manifest(fx.manifest);
  // Guards against an empty or cut manifest, with which the loop below would pass without checking
  // anything.
  ASSERT_GE(rows.size(), 8u);

  RecordingEventSink sink;
  VolumeSource src{fx.image.string(), 0, std::filesystem::file_size(fx.image), false};
  auto result = testing::run_scan_on_thread(sink, src, false, make_cancel_flag());
  ASSERT_TRUE(result) << result.error();
  const auto scan = testing::decode_scan(sink);
  EXPECT_EQ(scan.types.front(), "Started");
  EXPECT_EQ(scan.types.back(), "Finished");
  EXPECT_EQ(scan.count("Started"), 1u);
  testing::expect_entries_match_manifest(scan, rows);
  // Only found by reading the live two-cluster folder as one run.
  EXPECT_NE(scan.find_entry("\\Big folder\\entry number 55.txt"), nullptr);

  auto reader = open_device_reader(src.device_path, src.size_bytes, 0);
  ASSERT_TRUE(reader);
  auto params = parse_exfat_boot_sector(*reader);
  ASSERT_TRUE(params);
  for (const auto& r : rows) {
    if (r.is_dir) continue;
    const Json* e = scan.find_entry(r.path);
    ASSERT_NE(e, nullptr) << r.path;
    const uint64_t record = (*e)["record_number"];
    EXPECT_EQ((*e)["recoverability_score"], r.layout == "contiguous" ? 80 : 65) << r.path;
    EXPECT_EQ(exfat_file_locator(record).contiguous, r.layout == "contiguous") << r.path;
    Collect out;
    auto n = read_exfat_file(*params, record, r.size, out.sink());
    ASSERT_TRUE(n) << r.path;
    std::string rel = r.path;
    // Turns a scan path such as \Big folder\a.txt into /Big folder/a.txt, to be appended to the
    // folder of saved originals beside the image.
    for (char& ch : rel) ch = ch == '\\' ? '/' : ch;
    const auto original = testing::read_file(fx.image.string() + ".files" + rel);
    if (r.layout == "contiguous") {
      EXPECT_EQ(out.bytes, original) << r.path;
      EXPECT_EQ(to_hex(sha256(out.bytes)), r.sha256) << r.path;
    } else {
      // Its chain was cleared on deletion: only the first cluster is found.
      ASSERT_EQ(out.bytes.size(), params->cluster_size()) << r.path;
      // Compares as many bytes as were recovered, so a chained file in the fixture must be at
      // least one cluster long.
      EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), original.begin())) << r.path;
    }
  }
}

// Folders of many small files, each directory grown cluster by cluster
// between its files' clusters (4 KiB clusters): the quick scan reads about
// the bytes of the directories, not the clusters round them.
TEST(ExfatFixtureScan, ReadsAboutTheBytesOfItsDirectories) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("mkfs.exfat");
  KD_REQUIRE_TOOL("mount.exfat-fuse");
  testing::TempDir dir;
  const auto image = dir / "many.img";
  const auto script = testing::source_dir() / "engine/src/exfat/testdata/make_exfat_many_files.sh";
  const auto made = testing::run_command(script.string() + " " + testing::shell_quote(image) + " 48M 20 100", 120);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const auto dir_text = testing::read_file(image.string() + ".dirbytes");
  const uint64_t dir_bytes = std::stoull(std::string(dir_text.begin(), dir_text.end()));
  // An entry set takes at least 96 bytes (file, stream and one name entry), so 20 folders of 100
  // files need at least 192,000 bytes.
  ASSERT_GE(dir_bytes, 20u * 100 * 96);

  // Opened here and handed to the scan, so that the test can ask this same reader afterwards how
  // much was read from the device.
  auto reader = open_device_reader(image.string(), std::filesystem::file_size(image), 0);
  ASSERT_TRUE(reader);
  RecordingEventSink sink;
  ASSERT_TRUE(scan_opened_volume(sink, *reader, ScanOptions{}, make_cancel_flag()));
  const auto scan = testing::decode_scan(sink);
  // Ten deleted files in each of the 20 folders.
  EXPECT_EQ(scan.entries.size(), 20u * 10);
  EXPECT_NE(scan.find_entry("\\d0019\\f00090.txt"), nullptr);
  // The directories, the boot region, the allocation table's few blocks.
  EXPECT_LE(reader->device_bytes(), 2 * dir_bytes + 512 * 1024) << dir_bytes;
}

}  // namespace
}  // namespace kd
