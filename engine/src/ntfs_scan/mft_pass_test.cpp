// The MFT pass on images made by mkntfs and ntfs-3g, against sleuthkit's
// list of deleted files, and its events, cancellation and failures.
#include "ntfs_scan/mft_pass.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/json_text.h"
#include "device/device_reader.h"
#include "ntfs/layout.h"
#include "ntfs/testdata/ntfs_fixtures.h"
#include "ntfs_scan/ntfs_phases.h"
#include "testing/ntfs_scan_support.h"
#include "testing/faulty_file.h"
#include "testing/faulty_fuse.h"
#include "testing/loop_device.h"
#include "testing/memory_device.h"

namespace kd {
namespace {

using testing::scan_ntfs_volume;

struct Scan {
  std::vector<Json> events;  // payloads in order
  std::vector<ScanEntry> entries;
  Expected<void, std::string> result;
};

ScanEntry entry_from_json(const Json& j) {
  ScanEntry e;
  e.record_number = j["record_number"].get<uint64_t>();
  e.name = j["name"].get<std::string>();
  e.path = j["path"].get<std::string>();
  e.size = j["size"].get<uint64_t>();
  e.is_dir = j["is_dir"].get<bool>();
  e.deleted = j["deleted"].get<bool>();
  if (!j["created"].is_null()) e.created = j["created"].get<int64_t>();
  if (!j["modified"].is_null()) e.modified = j["modified"].get<int64_t>();
  e.recoverability_score = j["recoverability_score"].get<uint8_t>();
  return e;
}

// A sink that can act on the events as they come (to cancel mid-scan).
class HookSink final : public EventSink {
 public:
  std::function<void(const Json&)> on_event;
  std::vector<Json> events;
  void emit(std::string_view name, std::string payload) override {
    EXPECT_EQ(name, "scan-event");
    events.push_back(Json::parse(payload));
    if (on_event) on_event(events.back());
  }
};

Scan run_scan(const ByteReader& reader, bool trim, const CancelFlag& cancel, const NtfsScanPhases& phases = {},
              std::function<void(const Json&)> hook = {}) {
  HookSink sink;
  sink.on_event = std::move(hook);
  Scan s{{}, {}, {}};
  auto volume = ntfs::open_ntfs_volume(reader);
  EXPECT_TRUE(volume.has_value());
  s.result = scan_ntfs_volume(sink, *volume, reader, false, cancel, trim, phases);
  s.events = sink.events;
  for (const auto& ev : s.events) {
    if (ev["type"] == "EntryBatch") {
      EXPECT_LE(ev["data"].size(), 500u);
      for (const auto& e : ev["data"]) s.entries.push_back(entry_from_json(e));
    }
  }
  return s;
}

CachedDeviceReader open_image(const std::filesystem::path& p) {
  auto r = open_device_reader(p.string(), std::filesystem::file_size(p), 0);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

struct BodyLine {
  std::string path;  // with backslashes
  uint64_t record;
  uint64_t size;
  int64_t mtime, crtime;
  bool is_dir;
};

// fls -r -d -m: deleted names with their $STANDARD_INFORMATION size and times.
std::vector<BodyLine> fls_deleted_body(const std::filesystem::path& image) {
  auto r = kd::testing::run_command("fls -r -d -m / " + kd::testing::shell_quote(image.string()), 60);
  std::vector<BodyLine> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string x;
    while (std::getline(ls, x, '|')) f.push_back(x);
    if (f.size() < 11 || f[1].find("($FILE_NAME)") != std::string::npos) continue;
    std::string name = f[1];
    const auto del = name.find(" (deleted)");
    if (del != std::string::npos) name.erase(del);
    if (name.rfind("/$OrphanFiles", 0) == 0 || name.find("(realloc)") != std::string::npos) continue;
    std::replace(name.begin(), name.end(), '/', '\\');
    out.push_back({name, std::stoull(f[2]), std::stoull(f[6]), std::stoll(f[8]), std::stoll(f[10]),
                   f[3].size() > 2 && f[3][2] == 'd'});
  }
  return out;
}

TEST(NtfsMftPass, DeletedEntriesEqualSleuthkit) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  auto reader = open_image(fx->base);
  Scan s = run_scan(reader, false, make_cancel_flag());
  ASSERT_TRUE(s.result.has_value()) << s.result.error();

  std::map<std::string, ScanEntry> ours;
  for (const auto& e : s.entries) ours.emplace(e.path, e);
  const auto oracle = fls_deleted_body(fx->base);
  ASSERT_GE(oracle.size(), 6u);
  std::set<std::string> expected_paths;
  for (const auto& o : oracle) {
    SCOPED_TRACE(o.path);
    expected_paths.insert(o.path);
    ASSERT_TRUE(ours.count(o.path));
    const ScanEntry& e = ours.at(o.path);
    EXPECT_EQ(e.record_number, o.record);
    EXPECT_EQ(e.is_dir, o.is_dir);
    EXPECT_EQ(e.size, o.is_dir ? 0 : o.size);
    EXPECT_EQ(e.modified, o.mtime);
    EXPECT_EQ(e.created, o.crtime);
    EXPECT_EQ(e.name, o.path.substr(o.path.rfind('\\') + 1));
    EXPECT_TRUE(e.deleted);
    // Nothing has overwritten the deleted files' clusters yet.
    EXPECT_EQ(e.recoverability_score, o.is_dir ? 70 : 75);
  }
  std::set<std::string> our_paths;
  for (const auto& [p, e] : ours) our_paths.insert(p);
  EXPECT_EQ(our_paths, expected_paths);

  // The sequence: Started first, Progress every 256 records, Finished last
  // counting the files (not the folder).
  ASSERT_GE(s.events.size(), 3u);
  EXPECT_EQ(s.events.front()["type"], "Started");
  EXPECT_EQ(s.events.front()["data"]["phase"], "mft");
  const uint64_t total = s.events.front()["data"]["total_bytes"].get<uint64_t>();
  EXPECT_EQ(total % 1024, 0u);
  EXPECT_EQ(s.events.back()["type"], "Finished");
  EXPECT_EQ(s.events.back()["data"]["entries_found"], 5);
  std::vector<uint64_t> progress;
  for (const auto& ev : s.events) {
    if (ev["type"] == "Progress") progress.push_back(ev["data"]["bytes_scanned"].get<uint64_t>());
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), total);
  EXPECT_EQ(progress.size(), (total / 1024 + 255) / 256);

  // TRIM lowers every score by 15.
  auto reader2 = open_image(fx->base);
  Scan t = run_scan(reader2, true, make_cancel_flag());
  ASSERT_EQ(t.entries.size(), s.entries.size());
  for (size_t i = 0; i < t.entries.size(); ++i) {
    EXPECT_EQ(t.entries[i].recoverability_score + 15, s.entries[i].recoverability_score);
  }
}

// Damaged copies still scan: torn update sequences keep their entries (the
// fix-ups are flagged, not refused), a cut attribute list and a zeroed
// $MFT start (read from the mirror) change nothing for the deleted files.
TEST(NtfsMftPass, DamagedCopiesScan) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  auto base_reader = open_image(fx->base);
  const Scan base = run_scan(base_reader, false, make_cancel_flag());
  for (const auto& image : {fx->usa_broken, fx->mirror_zeroed, fx->mft_zeroed, fx->list_truncated}) {
    SCOPED_TRACE(image.filename().string());
    auto reader = open_image(image);
    Scan s = run_scan(reader, false, make_cancel_flag());
    ASSERT_TRUE(s.result.has_value()) << s.result.error();
    ASSERT_EQ(s.entries.size(), base.entries.size());
    for (size_t i = 0; i < s.entries.size(); ++i) EXPECT_EQ(s.entries[i].path, base.entries[i].path);
  }
}

TEST(NtfsMftPass, CancelAndLaterPhases) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  int index_calls = 0;
  NtfsScanPhases phases;
  phases.directory_index = [&](NtfsScanRun& run) {
    ++index_calls;
    ScanEntry e;
    e.name = "from-index";
    e.recoverability_score = 25;
    e.source = FileSource::NtfsIndex;
    run.push_entry(e);
    run.index_entries = 1;
  };
  {
    auto reader = open_image(fx->base);
    Scan s = run_scan(reader, true, make_cancel_flag(), phases);
    ASSERT_TRUE(s.result.has_value());
    EXPECT_EQ(index_calls, 1);
    EXPECT_EQ(s.events.back()["data"]["entries_found"], 6);
    // The phase's entry shares the batch and got the TRIM penalty.
    const auto last_batch = std::find_if(s.events.rbegin(), s.events.rend(),
                                         [](const Json& j) { return j["type"] == "EntryBatch"; });
    EXPECT_EQ((*last_batch)["data"].back()["recoverability_score"], 10);
  }
  // Cancelled at the first Progress: the pass stops, no later phase runs, and
  // Finished still comes last.
  auto cancel = make_cancel_flag();
  auto reader = open_image(fx->base);
  Scan s = run_scan(reader, false, cancel, phases, [&](const Json& ev) {
    if (ev["type"] == "Progress") cancel->store(true);
  });
  ASSERT_TRUE(s.result.has_value());
  EXPECT_EQ(index_calls, 1);
  EXPECT_EQ(s.events.back()["type"], "Finished");
  size_t progress = 0;
  for (const auto& ev : s.events) progress += ev["type"] == "Progress";
  EXPECT_EQ(progress, 1u);
}

TEST(NtfsMftPass, Failures) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  auto bytes = kd::testing::read_file(fx->base);
  auto probe_reader = open_image(fx->base);
  auto volume = ntfs::open_ntfs_volume(probe_reader);
  ASSERT_TRUE(volume.has_value());
  const uint64_t mft = *volume->record_volume_offset(0);

  // Record 6 ($Bitmap) unreadable: one Error, nothing else.
  {
    auto damaged = bytes;
    std::fill_n(damaged.begin() + static_cast<ptrdiff_t>(mft + 6 * 1024), 4, uint8_t{0});
    MemoryReader reader(std::move(damaged));
    Scan s = run_scan(reader, false, make_cancel_flag());
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(s.result.error(), "failed to open MFT: ntfs parser error: record 6 has no FILE signature");
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0]["type"], "Error");
    EXPECT_EQ(s.events[0]["data"], s.result.error());
  }
  // One 4 KiB block of the MFT unreadable (the one holding a deleted file's
  // record): only its four records are lost; every other entry is listed,
  // the later phases run, and Finished counts the lost records.
  {
    auto base_reader = open_image(fx->base);
    const Scan base = run_scan(base_reader, false, make_cancel_flag());
    ASSERT_TRUE(base.result.has_value());
    const auto victim = std::find_if(base.entries.begin(), base.entries.end(),
                                     [](const ScanEntry& e) { return e.name == "report.bin"; });
    ASSERT_NE(victim, base.entries.end());
    const uint64_t fail_from = mft + victim->record_number / 4 * 4 * 1024;
    CachedDeviceReader reader(testing::failing_device(bytes, {{fail_from, 4096}}), bytes.size(), 0);
    auto v = ntfs::open_ntfs_volume(reader);
    ASSERT_TRUE(v.has_value());
    HookSink sink;
    int later_phases = 0;
    NtfsScanPhases phases;
    phases.directory_index = [&](NtfsScanRun&) { ++later_phases; };
    auto r = scan_ntfs_volume(sink, *v, reader, false, make_cancel_flag(), false, phases);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(later_phases, 1);
    std::set<std::string> want, got;
    for (const auto& e : base.entries) {
      if (e.record_number / 4 != victim->record_number / 4) want.insert(e.path);
    }
    for (const auto& ev : sink.events) {
      EXPECT_NE(ev["type"], "Error");
      if (ev["type"] == "EntryBatch") {
        for (const auto& e : ev["data"]) got.insert(e["path"].get<std::string>());
      }
    }
    EXPECT_EQ(got, want);
    ASSERT_EQ(sink.events.back()["type"], "Finished");
    EXPECT_EQ(sink.events.back()["data"]["unreadable_records"], 4);
    // A scan without a bad block says nothing of unreadable records.
    EXPECT_FALSE(base.events.back()["data"].contains("unreadable_records"));
  }
}

// The same on a real block device: a read-only loop device over a file
// whose reads fail on one 4 KiB block of the MFT (the kernel fails the
// reads that touch it, as a disk with a bad sector does).  The whole scan
// runs, deep scan included, and ends with Finished.
TEST(NtfsMftPass, BadMftBlockOnADevice) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  auto probe = open_image(fx->base);
  const Scan base = run_scan(probe, false, make_cancel_flag(), ntfs_scan_phases());
  ASSERT_TRUE(base.result.has_value());
  auto volume = ntfs::open_ntfs_volume(probe);
  ASSERT_TRUE(volume.has_value());
  const auto victim = std::find_if(base.entries.begin(), base.entries.end(),
                                   [](const ScanEntry& e) { return e.name == "report.bin"; });
  ASSERT_NE(victim, base.entries.end());
  const uint64_t bad = *volume->record_volume_offset(victim->record_number) / 4096 * 4096;

  kd::testing::FaultyFile faulty(fx->base, {{bad, bad + 4096}});
  if (!faulty.error().empty()) GTEST_SKIP() << faulty.error();
  kd::testing::LoopDevice loop(faulty.file());
  if (!loop.ok()) GTEST_SKIP() << loop.error();
  auto reader = open_device_reader(loop.node(), std::filesystem::file_size(fx->base), 0);
  ASSERT_TRUE(reader.has_value());
  auto v = ntfs::open_ntfs_volume(*reader);
  ASSERT_TRUE(v.has_value());
  HookSink sink;
  auto r = scan_ntfs_volume(sink, *v, *reader, true, make_cancel_flag(), false, ntfs_scan_phases());
  ASSERT_TRUE(r.has_value()) << r.error();

  std::set<std::string> got, want, lost;
  for (const auto& e : base.entries) {
    (e.record_number * 1024 / 4096 == victim->record_number * 1024 / 4096 ? lost : want).insert(e.path);
  }
  std::vector<std::string> phases;
  for (const auto& ev : sink.events) {
    EXPECT_NE(ev["type"], "Error");
    if (ev["type"] == "Started") phases.push_back(ev["data"]["phase"]);
    if (ev["type"] == "EntryBatch") {
      for (const auto& e : ev["data"]) {
        if (e["source"] != "Carved") got.insert(e["path"].get<std::string>());
      }
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(lost.count(victim->path));
  EXPECT_EQ(phases, (std::vector<std::string>{"mft", "directory_index", "deep_scan"}));
  ASSERT_EQ(sink.events.back()["type"], "Finished");
  EXPECT_EQ(sink.events.back()["data"]["unreadable_records"], 4);
}


// Unreadable 512-byte sectors of the MFT, through the FUSE fault file under
// a loop device: a record whose header sector is bad is lost alone (the
// other records of its 4 KiB block are read), and a record whose only bad
// sector lies past its bytes in use is read whole.
TEST(NtfsMftPass, BadMftSectorsLoseOnlyTheRecordsThatUseThem) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_NTFS_FIXTURES(fx);
  auto probe = open_image(fx->base);
  const Scan base = run_scan(probe, false, make_cancel_flag());
  ASSERT_TRUE(base.result.has_value());
  auto volume = ntfs::open_ntfs_volume(probe);
  ASSERT_TRUE(volume.has_value());
  ASSERT_EQ(volume->file_record_size(), 1024u);
  const auto bytes = kd::testing::read_file(fx->base);
  // Two deleted files: the first loses its header sector; the second, one
  // whose record uses only its first sector, loses its second sector.
  const ScanEntry* lost_one = nullptr;
  const ScanEntry* short_one = nullptr;
  for (const auto& e : base.entries) {
    if (e.is_dir) continue;
    const uint64_t at = *volume->record_volume_offset(e.record_number);
    const uint32_t in_use = ntfs::le32(std::span<const uint8_t>(bytes).subspan(at, 1024), 24);
    if (!lost_one) {
      lost_one = &e;
    } else if (in_use <= 512 && !short_one) {
      short_one = &e;
    }
  }
  ASSERT_TRUE(lost_one && short_one);
  const uint64_t lost_at = *volume->record_volume_offset(lost_one->record_number);
  const uint64_t short_at = *volume->record_volume_offset(short_one->record_number);

  kd::testing::TempDir tmp;
  kd::testing::FaultyFuse faulty(fx->base, {{lost_at, 512}, {short_at + 512, 512}}, tmp.path() / "fuse");
  if (!faulty.ok()) GTEST_SKIP() << faulty.error();
  kd::testing::LoopDevice loop(faulty.file());
  ASSERT_TRUE(loop.ok()) << loop.error();
  auto reader = open_device_reader(loop.node(), std::filesystem::file_size(fx->base), 0);
  ASSERT_TRUE(reader.has_value());
  const Scan s = run_scan(*reader, false, make_cancel_flag());
  ASSERT_TRUE(s.result.has_value()) << s.result.error();
  ASSERT_FALSE(faulty.log().empty()) << "the bad sectors were read";

  std::set<std::string> want, got;
  for (const auto& e : base.entries) {
    if (e.record_number != lost_one->record_number) want.insert(e.path);
  }
  for (const auto& e : s.entries) got.insert(e.path);
  EXPECT_EQ(got, want);
  ASSERT_EQ(s.events.back()["type"], "Finished");
  EXPECT_EQ(s.events.back()["data"]["unreadable_records"], 1);
}

}  // namespace
}  // namespace kd
