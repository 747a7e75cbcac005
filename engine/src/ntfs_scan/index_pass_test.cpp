/*
 * Checks the directory-index phase in two ways: whole scans of an NTFS image that a script builds,
 * and single "INDX" blocks assembled byte by byte for parse_index_block_names. The image is built
 * once per process and shared, so a test may read it but must not change it. Scans send their
 * events to a recording sink, and the tests parse the JSON payloads and compare phases, entries
 * and scores with the numbers the script wrote down. Two tests make reads fail, one on a single
 * index block and one from the start of the deep scan. Where root or a tool is lacking, the image
 * tests skip.
 */
#include "ntfs_scan/index_pass.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

#include "testing/ntfs_scan_support.h"
#include "testing/carve_fixtures.h"
#include "common/json_text.h"
#include "device/device_reader.h"
#include "ntfs/volume.h"
#include "ntfs_scan/index_read_ahead.h"
#include "ntfs_scan/ntfs_phases.h"
#include "testing/faulty_file.h"
#include "testing/loop_device.h"

namespace kd {
namespace {

using testing::scan_ntfs_volume;

// The built image and what the script reported about it. The image lies inside dir, so the fixture
// must outlive each reader opened on it.
struct IndexFixture {
  testing::TempDir dir;
  std::filesystem::path image;
  uint64_t victim_record = 0, victim_size = 0, photo_offset = 0, photo_size = 0;
};

// Builds the image on the first call and returns the same pointer afterwards. A failed build is
// remembered too: the static reason outlives the lambda, so later callers get null with the same
// message in why instead of running the script again. On success why is left empty.
const IndexFixture* index_fixture(std::string& why) {
  static std::string reason;
  static const std::unique_ptr<IndexFixture> fx = []() -> std::unique_ptr<IndexFixture> {
    if (!testing::is_root()) {
      reason = "needs root (ntfs-3g FUSE mount)";
      return nullptr;
    }
    for (const char* t : {"mkntfs", "ntfs-3g", "python3", "cjpeg"}) {
      if (!testing::have_tool(t)) {
        reason = std::string("needs the tool ") + t;
        return nullptr;
      }
    }
    auto f = std::make_unique<IndexFixture>();
    // Written before the script runs, because the script gets the path of this file as its second
    // argument.
    testing::write_file(f->dir / "photo.jpg", carve_test::Fixtures::get()["jpeg_big"]);
    const std::string script = std::string(KD_SOURCE_DIR) + "/engine/src/ntfs_scan/testdata/make_index_fixture.py";
    const auto r = testing::run_command(testing::python_command() + " " + testing::shell_quote(script) + " " +
                                            testing::shell_quote(f->dir.path().string()) + " " +
                                            testing::shell_quote((f->dir / "photo.jpg").string()),
                                        120);
    if (r.exit_code != 0) {
      reason = "fixture script failed: " + r.output;
      return nullptr;
    }
    f->image = f->dir / "index.img";
    std::ifstream in(f->dir / "index.txt");
    // index.txt holds two groups of a label and two numbers; word only swallows the labels, so the
    // order of the extractions must match what the script writes.
    std::string word;
    in >> word >> f->victim_record >> f->victim_size >> word >> f->photo_offset >> f->photo_size;
    return f;
  }();
  why = reason;
  return fx.get();
}

// The events of one scan in order of arrival, and beside them the elements of the EntryBatch
// arrays flattened into one list, so that tests need not care how entries were batched.
struct Scan {
  std::vector<Json> events;
  std::vector<Json> entries;
};

// Runs a full scan with the production phases and parses what it sent. Failures are reported with
// EXPECT because the ASSERT macros return without a value and so do not compile in a function that
// returns a Scan.
Scan scan(const IndexFixture& fx, bool deep, bool trim) {
  const uint64_t size = std::filesystem::file_size(fx.image);
  auto reader = open_device_reader(fx.image.string(), size, 0);
  EXPECT_TRUE(reader);
  auto vol = ntfs::open_ntfs_volume(*reader);
  EXPECT_TRUE(vol);
  RecordingEventSink sink;
  auto r = scan_ntfs_volume(sink, *vol, *reader, deep, make_cancel_flag(), trim, ntfs_scan_phases());
  EXPECT_TRUE(r);
  Scan s;
  for (const auto& ev : sink.events()) {
    s.events.push_back(Json::parse(ev.payload));
    if (s.events.back()["type"] == "EntryBatch") {
      for (const Json& e : s.events.back()["data"]) s.entries.push_back(e);
    }
  }
  return s;
}

// Declares var and skips the test when there is no fixture. GTEST_SKIP returns from the enclosing
// function, so this belongs directly in a test body; in a helper it would leave the helper alone.
// It expands to several statements and cannot be the unbraced body of an if.
#define KD_REQUIRE_INDEX_FIXTURE(var)      \
  std::string var##_why;                   \
  const IndexFixture* var = index_fixture(var##_why); \
  if (!var) GTEST_SKIP() << var##_why

// The victim's record now belongs to another file, so its name can come from the index block
// alone. A live file turning up here would mean that the phase no longer compares index names with
// their records.
TEST(NtfsIndexPass, ListsANameOnlyTheIndexStillHolds) {
  KD_REQUIRE_INDEX_FIXTURE(fx);
  for (bool trim : {false, true}) {
    const Scan s = scan(*fx, false, trim);
    std::vector<Json> index;
    for (const Json& e : s.entries) {
      if (e["source"] == "NtfsIndex") index.push_back(e);
    }
    // Only the name whose record now holds another name; none of the 90 live
    // files (whose entries cross sector ends of their blocks).
    ASSERT_EQ(index.size(), 1u) << index.size();
    EXPECT_EQ(index[0]["name"], "victim_photo_name.txt");
    EXPECT_EQ(index[0]["path"], "\\victim_photo_name.txt");
    EXPECT_EQ(index[0]["record_number"], fx->victim_record);
    EXPECT_EQ(index[0]["size"], fx->victim_size);
    // The score is the only field expected to depend on TRIM: 25 without it, 10 with it.
    EXPECT_EQ(index[0]["recoverability_score"], trim ? 10 : 25);
    EXPECT_TRUE(index[0]["created"].is_null());
    std::vector<std::string> phases;
    for (const Json& j : s.events) {
      if (j["type"] == "Started") phases.push_back(j["data"]["phase"]);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"mft", "directory_index"}));
  }
}

// What the MFT pass hands the read-ahead for a directory is what the index
// pass reads of it: the root folder's whole "$I30" allocation as sleuthkit's
// istat gives its size, in ranges of whole "INDX" blocks.  \big\ keeps its
// attributes behind an attribute list: the pass reads that one itself.
TEST(NtfsIndexPass, ReadAheadRangesAreTheDirectorysIndexBlocks) {
  KD_REQUIRE_INDEX_FIXTURE(fx);
  if (!testing::have_tool("istat") || !testing::have_tool("fls")) GTEST_SKIP() << "needs sleuthkit";
  const std::string image = testing::shell_quote(fx->image.string());
  const auto stat = testing::run_command("istat " + image + " 5");
  const size_t alloc = stat.output.find("$INDEX_ALLOCATION");
  ASSERT_NE(alloc, std::string::npos) << stat.output;
  // Searching from alloc picks the first size printed after the allocation attribute instead of
  // that of an earlier attribute; the 6 skips the characters of "size: ".
  const uint64_t want = std::stoull(stat.output.substr(stat.output.find("size: ", alloc) + 6));
  const auto listing = testing::run_command("fls " + image);
  const size_t at = listing.output.find(":\tbig\n");
  ASSERT_NE(at, std::string::npos) << listing.output;
  // Walks back from the match to the start of its line, then 4 characters over "d/d "; stoull
  // stops at the first dash, so "64-144-7" gives 64. If the match is on the first line, rfind
  // returns npos and npos + 1 wraps to 0, which is again the line's start.
  const uint64_t big = std::stoull(listing.output.substr(listing.output.rfind('\n', at) + 1 + 4));  // "d/d 64-144-7:"

  const uint64_t size = std::filesystem::file_size(fx->image);
  auto reader = open_device_reader(fx->image.string(), size, 0);
  ASSERT_TRUE(reader);
  auto vol = ntfs::open_ntfs_volume(*reader);
  ASSERT_TRUE(vol);
  // Goes the way of a directory record through the MFT pass: raw record bytes, an MftRecord, then
  // its ranges. An empty result means that nothing is read ahead for the record.
  const auto ranges_of = [&](uint64_t record) {
    auto raw = vol->read_record_bytes(*reader, record);
    EXPECT_TRUE(raw);
    MftRecord rec;
    rec.take(*raw);
    return index_allocation_ranges(*vol, rec);
  };
  const auto ranges = ranges_of(5);
  ASSERT_GT(ranges.size(), 0u);
  uint64_t total = 0;
  std::vector<uint8_t> block(4096);
  for (const auto& r : ranges) {
    EXPECT_EQ(r.length % 4096, 0u);
    EXPECT_LE(r.length, kIndexPieceBytes);
    // Looking for the signature at each 4,096-byte step shows that the cluster arithmetic lands on
    // real index blocks and that no range begins in the middle of one.
    for (uint64_t b = 0; b < r.length; b += 4096) {
      ASSERT_TRUE(reader->read_exact_at(r.offset + b, block));
      EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "INDX") << "at " << r.offset + b;
    }
    total += r.length;
  }
  // Equal sums mean that no part of the allocation was left out or listed twice.
  EXPECT_EQ(total, want);
  EXPECT_TRUE(ranges_of(big).empty());
  EXPECT_TRUE(ranges_of(fx->victim_record).empty());  // a file
}

// The index blocks are read many at a time: on a device whose reads fail on
// one block of \big\'s index, only the names of that block are lost (the
// piece around it is read again block by block), and the scan ends as usual.
TEST(NtfsIndexPass, UnreadableIndexBlockOnADevice) {
  KD_REQUIRE_INDEX_FIXTURE(fx);
  const std::vector<uint8_t> bytes = testing::read_file(fx->image);
  const std::string_view image(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Puts a zero byte after each character, which is UTF-16LE for ASCII text: "ab" becomes 61 00 62
  // 00. Index blocks store names in that form, so a plain search would miss them.
  const auto utf16 = [](std::string_view a) {
    std::string u;
    for (const char c : a) u += {c, '\0'};
    return u;
  };
  // The 4 KiB blocks of \big\'s index: the victim's, and another one.
  std::optional<uint64_t> victim_block, other_block;
  for (uint64_t at = 0; at + 4096 <= image.size(); at += 4096) {
    const std::string_view block(image.data() + at, 4096);
    if (!block.starts_with("INDX")) continue;
    // The victim's block is tested first, so other_block can never be the same block even if both
    // names occur in it. Of several matches the last one is kept.
    if (block.find(utf16("victim_photo_name")) != std::string_view::npos) {
      victim_block = at;
    } else if (block.find(utf16("document_with_a_rather_long_name_")) != std::string_view::npos) {
      other_block = at;
    }
  }
  ASSERT_TRUE(victim_block && other_block);
  // Two runs over the same image: with another block unreadable the victim must still be listed,
  // and with its own block unreadable nothing may be. The first run is what shows that a failed
  // read does not cost the neighbouring blocks their names.
  for (const auto& [bad, victim_listed] : {std::pair{*other_block, true}, std::pair{*victim_block, false}}) {
    testing::FaultyFile faulty(fx->image, {{bad, bad + 4096}});
    if (!faulty.error().empty()) GTEST_SKIP() << faulty.error();
    // The loop device puts a real block device over the faulty file, so the scan meets the read
    // errors as it would on a disk.
    testing::LoopDevice loop(faulty.file());
    if (!loop.ok()) GTEST_SKIP() << loop.error();
    auto reader = open_device_reader(loop.node(), image.size(), 0);
    ASSERT_TRUE(reader.has_value());
    auto vol = ntfs::open_ntfs_volume(*reader);
    ASSERT_TRUE(vol.has_value());
    RecordingEventSink sink;
    ASSERT_TRUE(scan_ntfs_volume(sink, *vol, *reader, false, make_cancel_flag(), false, ntfs_scan_phases()));
    std::vector<std::string> index_names;
    for (const auto& ev : sink.events()) {
      const Json j = Json::parse(ev.payload);
      // A block that cannot be read must not surface as an Error event, and the last event must
      // still be Finished.
      EXPECT_NE(j["type"], "Error");
      if (j["type"] != "EntryBatch") continue;
      for (const Json& e : j["data"]) {
        if (e["source"] == "NtfsIndex") index_names.push_back(e["name"]);
      }
    }
    EXPECT_EQ(index_names, victim_listed ? std::vector<std::string>{"victim_photo_name.txt"}
                                         : std::vector<std::string>{})
        << "bad block at " << bad;
    EXPECT_EQ(Json::parse(sink.events().back().payload)["type"], "Finished");
  }
}

// The metadata phases must come first and the carving last, in that order, with or without TRIM.
TEST(NtfsIndexPass, DeepScanAddsCarvedEntries) {
  KD_REQUIRE_INDEX_FIXTURE(fx);
  for (bool trim : {false, true}) {
    const Scan s = scan(*fx, true, trim);
    std::vector<std::string> phases;
    for (const Json& j : s.events) {
      if (j["type"] == "Started") phases.push_back(j["data"]["phase"]);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"mft", "directory_index", "deep_scan"}));
    int carved = 0;
    bool photo = false;
    for (const Json& e : s.entries) {
      if (e["source"] != "Carved" && e["source"] != "CarvedFragmented") continue;
      ++carved;
      // For carved entries record_number carries the byte offset of the file on the volume, so it
      // is compared with photo_offset and not with an MFT record.
      if (e["record_number"] == fx->photo_offset) {
        photo = true;
        EXPECT_EQ(e["size"], fx->photo_size);
        // Decoded to its end marker: complete, less the TRIM penalty.
        EXPECT_EQ(e["recoverability_score"], trim ? 55 : 70);
      }
    }
    EXPECT_TRUE(photo);
    const Json& fin = s.events.back();
    ASSERT_EQ(fin["type"], "Finished");
    EXPECT_EQ(fin["data"]["entries_found"], s.entries.size());  // no folders here: every entry counts
    EXPECT_GE(carved, 1);
  }
}

// A device over the image's bytes that fails every read once the deep scan
// has started.
struct FailLaterDevice final : platform::BlockDevice {
  // The whole image in memory, so that fail alone decides whether a read succeeds.
  std::vector<uint8_t> bytes;
  bool fail = false;
  // Errno 5 is EIO. Otherwise this behaves like a device: a read at or past the end gives 0 bytes,
  // and one across the end is cut short, so 512 bytes asked for 100 bytes before the end return
  // 100.
  IoResult<size_t> read_at(uint64_t off, std::span<uint8_t> buf) override {
    if (fail) return unexpected(IoError::from_errno(5));
    if (off >= bytes.size()) return size_t{0};
    const size_t n = std::min<size_t>(buf.size(), bytes.size() - off);
    std::memcpy(buf.data(), bytes.data() + off, n);
    return n;
  }
  IoResult<uint64_t> size() override { return static_cast<uint64_t>(bytes.size()); }
  uint32_t logical_sector_size() override { return 512; }
};

// Turns the device bad at the first event that names the deep scan, before passing the event on,
// so reads that follow the emit fail while the metadata phases had a working device. It does not
// own device, which must be set before the scan starts.
struct FailAtDeepScan final : EventSink {
  FailLaterDevice* device = nullptr;
  RecordingEventSink inner;
  void emit(std::string_view name, std::string payload) override {
    if (payload.find("\"deep_scan\"") != std::string::npos) device->fail = true;
    inner.emit(name, std::move(payload));
  }
};

// Entries found before the device broke must stay in the results, and the scan must still succeed
// and finish. What the carve could not read is reported as a count of bytes.
TEST(NtfsIndexPass, DeepScanReadErrorKeepsTheMetadataResults) {
  KD_REQUIRE_INDEX_FIXTURE(fx);
  auto dev = std::make_unique<FailLaterDevice>();
  dev->bytes = testing::read_file(fx->image);
  // The raw pointer is taken before the move: the reader owns the device from then on, but the
  // sink still needs to reach its fail flag.
  FailLaterDevice* d = dev.get();
  const uint64_t size = d->bytes.size();
  CachedDeviceReader reader(std::move(dev), size, 0);
  auto vol = ntfs::open_ntfs_volume(reader);
  ASSERT_TRUE(vol);
  FailAtDeepScan sink;
  sink.device = d;
  ::testing::internal::CaptureStderr();
  auto r = scan_ntfs_volume(sink, *vol, reader, true, make_cancel_flag(), false, ntfs_scan_phases());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r);
  // The carve reads round what it cannot read and says how much that was.
  EXPECT_EQ(err.find("deep scan failed"), std::string::npos) << err;
  uint64_t metadata = 0, carved = 0;
  std::vector<Json> events;
  for (const auto& ev : sink.inner.events()) {
    events.push_back(Json::parse(ev.payload));
    EXPECT_NE(events.back()["type"], "Error");
    if (events.back()["type"] == "EntryBatch") {
      for (const Json& e : events.back()["data"]) {
        if (e["source"] == "Carved" || e["source"] == "CarvedFragmented") ++carved;
        // Folders are left out because entries_found does not count them; with them the sum below
        // would come out too high.
        if (e["source"] == "NtfsMft" && !e["is_dir"].get<bool>()) ++metadata;
        if (e["source"] == "NtfsIndex") ++metadata;
      }
    }
  }
  EXPECT_GT(metadata, 0u);
  ASSERT_EQ(events.back()["type"], "Finished");
  EXPECT_EQ(events.back()["data"]["entries_found"], metadata + carved);
  // The cache may still serve some parts after the failure, hence a lower bound of half the image
  // instead of its exact size. If the field is absent, value() gives 0 and the check fails without
  // throwing.
  EXPECT_GT(events.back()["data"].value("unreadable_bytes", uint64_t{0}), size / 2);
}

// Scripted blocks: the structural checks of one INDX block.
std::vector<uint8_t> block_with(const std::vector<std::vector<uint8_t>>& entries, uint32_t entries_offset = 40) {
  std::vector<uint8_t> b(4096, 0);
  // Builds a block as it looks after its fix-ups: signature, node header at 24, then the given
  // entries back to back. Nothing checks that they fit in the 4,096 bytes.
  std::memcpy(b.data(), "INDX", 4);
  carve_test::set_le(b, 24, entries_offset, 4);
  // The allocated length, the third field of the header at 24: 4096 - 24 = 4072 bytes, up to the
  // end of the block. The index length at 28 stays 0.
  carve_test::set_le(b, 32, 4096 - 24, 4);
  // The entries offset counts from the header, not from the block: 24 + 40 = 64.
  size_t p = 24 + entries_offset;
  for (const auto& e : entries) {
    std::copy(e.begin(), e.end(), b.begin() + static_cast<ptrdiff_t>(p));
    p += e.size();
  }
  return b;
}

// One index entry: a 16-byte header, then the file-name key with 66 fixed bytes and 2 per
// character, padded to a multiple of 8. For "a.txt" the key is 76 bytes and the entry 96, not 92.
// Flags of 2 mark the last entry of a node. The name length is stored in one byte, so names must
// stay within 255 characters.
std::vector<uint8_t> entry(uint64_t record, const std::u16string& name, uint8_t ns = 1, uint64_t size = 100,
                           uint32_t attrs = 0x20, uint8_t flags = 0) {
  const size_t key = 66 + 2 * name.size();
  std::vector<uint8_t> e((16 + key + 7) / 8 * 8, 0);
  // Sequence number 7 goes into the top 16 bits, so a parser that forgot to mask the reference to
  // 48 bits would not report the plain record number.
  carve_test::set_le(e, 0, record | (7ull << 48), 8);
  carve_test::set_le(e, 8, e.size(), 2);
  carve_test::set_le(e, 10, key, 2);
  e[12] = flags;
  carve_test::set_le(e, 16 + 48, size, 8);
  carve_test::set_le(e, 16 + 56, attrs, 4);
  e[16 + 64] = static_cast<uint8_t>(name.size());
  e[16 + 65] = ns;
  for (size_t k = 0; k < name.size(); ++k) carve_test::set_le(e, 16 + 66 + 2 * k, name[k], 2);
  return e;
}

TEST(NtfsIndexPass, BlockEntriesAndTheirChecks) {
  const uint64_t volume = 1 << 20;
  // Joins name and record, as in "a.txt@40", so that one comparison covers both.
  auto names = [&](const std::vector<uint8_t>& b) {
    std::vector<std::string> out;
    for (const auto& n : parse_index_block_names(b, volume)) out.push_back(n.name + "@" + std::to_string(n.record));
    return out;
  };
  const auto last = entry(0, u"", 0, 0, 0, 2);
  // Filters: DOS names, dot entries, folders, empty and oversized files.
  EXPECT_EQ(names(block_with({entry(40, u"a.txt"), entry(41, u"A~1.TXT", 2), entry(42, u"."),
                              entry(43, u"dir", 1, 100, 0x10), entry(44, u"empty", 1, 0),
                              entry(45, u"huge", 1, volume + 1), entry(46, u"b.txt", 0), last,
                              entry(47, u"after-last.txt")})),
            (std::vector<std::string>{"a.txt@40", "b.txt@46"}));
  // A malformed entry length ends the block.
  for (uint16_t bad : {12, 20}) {
    auto e = entry(50, u"x.txt");
    // 12 is less than the 16-byte entry header and 20 is not a multiple of 8. Without a usable
    // length the next entry cannot be located, so y.txt is lost, but w.txt, read before it, stays.
    carve_test::set_le(e, 8, bad, 2);
    EXPECT_TRUE(names(block_with({entry(49, u"w.txt"), e, entry(51, u"y.txt")})) ==
                std::vector<std::string>{"w.txt@49"}) << bad;
  }
  // Entries offset past the allocated size: nothing.
  auto b = block_with({entry(60, u"z.txt")});
  // 5000 is beyond the 4072 bytes allocated, so the walk must not start at all.
  carve_test::set_le(b, 24, 5000, 4);
  EXPECT_TRUE(names(b).empty());
  // A key shorter than its name: passed over, the next entry still read.
  auto short_key = entry(70, u"longname.txt");
  // The 12-character name needs a key of 66 + 24 = 90 bytes, but 70 leaves room for two characters
  // only. The entry length at offset 8 is untouched, so the walk can still step to ok.txt.
  carve_test::set_le(short_key, 10, 70, 2);
  EXPECT_EQ(names(block_with({short_key, entry(71, u"ok.txt")})), (std::vector<std::string>{"ok.txt@71"}));
}

}  // namespace
}  // namespace kd
