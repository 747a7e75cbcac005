// The recovery worker end to end on volumes made by the real tools: scan,
// recover what the scan listed, compare with the files the fixture wrote.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "testing/carve_fixtures.h"
#include "device/device_reader.h"
#include "exfat/exfat_test_image.h"
#include "fat/fat_params.h"
#include "ntfs/testdata/ntfs_fixtures.h"
#include "recovery/recovery_worker.h"
#include "testing/scan_test_support.h"
#include "testing/faulty_fuse.h"
#include "testing/loop_device.h"
#include "testing/test_support.h"
#include "testing/memory_device.h"

namespace kd {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using Bytes = std::vector<uint8_t>;

struct Fixture {
  fs::path image, manifest;
  bool ok = false;
  std::string log;
};

// An image made by one of the scan areas' fixture scripts.
Fixture make_fixture(const TempDir& dir, const std::string& script, const std::string& args, const std::string& name) {
  Fixture f;
  f.image = dir / (name + ".img");
  f.manifest = dir / (name + ".tsv");
  auto r = testing::run_command((testing::source_dir() / script).string() + " " + args + testing::shell_quote(f.image) +
                                    " " + testing::shell_quote(f.manifest),
                                120);
  f.ok = r.exit_code == 0;
  f.log = r.output;
  return f;
}

// The page's request for a scan entry.
RecoverRequest request_of(const Json& e) {
  RecoverRequest r{*file_source_from_name(e["source"].get<std::string>()), e["record_number"].get<uint64_t>(),
                   e["name"].get<std::string>(), e["path"].get<std::string>(), e["size"].get<uint64_t>()};
  if (!e["modified"].is_null()) r.modified = e["modified"].get<int64_t>();
  return r;
}

// The modification time of a recovered file, in Unix seconds.
int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

struct WorkerRun {
  Expected<uint32_t, std::string> result;
  std::vector<Json> events;
};

// The worker on a thread of its own, as the command runs it on a pool thread.
WorkerRun run_worker(const VolumeSource& src, const fs::path& dest, const std::vector<RecoverRequest>& files) {
  RecordingEventSink sink;
  std::ostringstream diag;
  WorkerRun w{unexpected(std::string("not run")), {}};
  std::thread([&] { w.result = recover_files_worker(sink, src, dest.string(), files, make_cancel_flag(), diag); })
      .join();
  for (const auto& e : sink.events()) w.events.push_back(*json_parse(e.payload));
  return w;
}

std::string slashed(std::string p) {
  for (char& c : p) c = c == '\\' ? '/' : c;
  return p.substr(p.find_first_not_of('/'));
}

VolumeSource image_source(const fs::path& image) { return {image.string(), 0, fs::file_size(image), false}; }

// Scans the image and recovers every file the scan listed; checks each
// against the manifest: `whole` layouts must equal the originals.
void scan_and_recover(const Fixture& fx, const std::set<std::string>& whole, size_t& compared) {
  const auto rows = testing::read_manifest(fx.manifest);
  RecordingEventSink scan_sink;
  const VolumeSource src = image_source(fx.image);
  ASSERT_TRUE(testing::run_scan_on_thread(scan_sink, src, false, make_cancel_flag()));
  const auto scan = testing::decode_scan(scan_sink);
  std::vector<RecoverRequest> files;
  std::map<std::string, int64_t> recorded_mtime;  // by the shown name the scan's path gives
  for (const auto& e : scan.entries) {
    if (e["is_dir"].get<bool>()) continue;
    files.push_back(request_of(e));
    if (files.back().modified) recorded_mtime[slashed(e["path"].get<std::string>())] = *files.back().modified;
  }
  ASSERT_FALSE(files.empty());
  TempDir out;
  const WorkerRun w = run_worker(src, out.path(), files);
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_EQ(*w.result, files.size());
  ASSERT_EQ(w.events.size(), 2 * files.size() + 1);
  for (const auto& r : rows) {
    if (r.is_dir || !whole.count(r.layout)) continue;
    SCOPED_TRACE(r.path);
    // The recorded folders are kept; the scan's name is the last component.
    const Bytes got = read_file(out / slashed(r.path));
    EXPECT_EQ(got.size(), r.size);
    EXPECT_EQ(to_hex(sha256(got)), r.sha256);
    ++compared;
  }
  // Each recovered file has the modification time the scan recorded.
  size_t timed = 0;
  for (const auto& ev : w.events) {
    if (ev["type"] != "FileDone") continue;
    const std::string shown = ev["data"]["name"];
    if (!recorded_mtime.count(shown)) continue;
    EXPECT_EQ(mtime_of(out / shown), recorded_mtime.at(shown)) << shown;
    ++timed;
  }
  EXPECT_GE(timed, compared);
}

// One FAT16 volume (the fixture takes a while to make) for both parts.
TEST(RecoveryWorker, FatFilesEqualTheOriginalsAndEdgeCases) {
  KD_REQUIRE_TOOL("mkfs.fat");
  KD_REQUIRE_TOOL("mcopy");
  TempDir dir;
  const Fixture fx = make_fixture(dir, "engine/src/fat/testdata/make_fat_fixture.sh", "16 ", "fat16");
  ASSERT_TRUE(fx.ok) << fx.log;
  size_t compared = 0;
  scan_and_recover(fx, {"consecutive"}, compared);
  EXPECT_GE(compared, 6u);
  auto reader = open_device_reader(fx.image.string(), fs::file_size(fx.image), 0);
  ASSERT_TRUE(reader);
  auto params = parse_fat_boot_sector(*reader);
  ASSERT_TRUE(params);
  const uint64_t cluster2 = fat_cluster_offset(*params, 2);
  Bytes volume = read_file(fx.image);
  const uint64_t cs = params->cluster_size();
  const std::vector<RecoverRequest> files = {
      {FileSource::FatDirectory, 5, "empty.bin", "\\", 0},
      {FileSource::FatDirectory, 0, "nothing.bin", "\\", 0},
      {FileSource::FatDirectory, (uint64_t{1} << 32) + 2, "high bits.bin", "\\", 10},
      {FileSource::FatDirectory, 3, "two clusters.bin", "\\", cs + 7},
      // A carved file on a FAT volume is read by its byte offset.
      {FileSource::Carved, cluster2 + 100, "carved.bin", "", 300},
  };
  TempDir out;
  const WorkerRun w = run_worker(image_source(fx.image), out.path(), files);
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_EQ(*w.result, 4u);
  EXPECT_EQ(w.events[0]["type"], "FileDone");
  EXPECT_EQ(w.events[0]["data"]["bytes"], 0);
  EXPECT_EQ(w.events[2]["type"], "FileFailed");
  EXPECT_EQ(w.events[2]["data"]["error"], "corrupt structure: deleted file's starting cluster is out of range");
  EXPECT_FALSE(fs::exists(out / "nothing.bin"));  // nothing is left under its name
  auto at = [&](uint64_t off, uint64_t n) {
    return Bytes(volume.begin() + static_cast<long>(off), volume.begin() + static_cast<long>(off + n));
  };
  EXPECT_EQ(read_file(out / "high bits.bin"), at(cluster2, 10));
  EXPECT_EQ(read_file(out / "two clusters.bin"), at(cluster2 + cs, cs + 7));
  EXPECT_EQ(read_file(out / "Other/carved.bin"), at(cluster2 + 100, 300));
  EXPECT_EQ(w.events.back()["data"], Json::parse(R"({"succeeded":4,"failed":1})"));
}

// A FAT32 volume whose first sector was wiped: what the scan lists through
// the copy of the boot sector is recovered equal to the originals.
TEST(RecoveryWorker, VolumeReadThroughItsBackupBootSector) {
  KD_REQUIRE_TOOL("mkfs.fat");
  KD_REQUIRE_TOOL("mcopy");
  TempDir dir;
  const Fixture fx = make_fixture(dir, "engine/src/fat/testdata/make_fat_fixture.sh", "32 ", "fat32");
  ASSERT_TRUE(fx.ok) << fx.log;
  Bytes image = read_file(fx.image);
  std::fill_n(image.begin(), 512, 0);
  testing::write_file(fx.image, image);
  size_t compared = 0;
  scan_and_recover(fx, {"consecutive"}, compared);
  EXPECT_GE(compared, 6u);
}

// An entry is read only by the file system whose scan sends its source: a
// FAT directory entry's cluster on an NTFS volume is no MFT record.
TEST(RecoveryWorker, EntryOfAnotherFileSystemIsRefused) {
  std::string why;
  const auto* ntfs = testing::ntfs_fixtures(&why);
  if (!ntfs) GTEST_SKIP() << why;
  const std::vector<RecoverRequest> files = {
      {FileSource::FatDirectory, 5, "fat.bin", "\\", 10},
      {FileSource::ExfatDirectory, 5, "exfat.bin", "\\", 10},
  };
  TempDir out;
  const WorkerRun w = run_worker(image_source(ntfs->base), out.path(), files);
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_EQ(*w.result, 0u);
  std::vector<std::string> failures;
  for (const auto& ev : w.events) {
    if (ev["type"] == "FileFailed") failures.push_back(ev["data"]["error"]);
  }
  const std::string tail = " cannot be read from this NTFS volume: another file system's scan found it";
  EXPECT_EQ(failures, (std::vector<std::string>{"unsupported filesystem: an entry from FatDirectory" + tail,
                                                 "unsupported filesystem: an entry from ExfatDirectory" + tail}));
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// A FAT16 volume with 512-byte clusters where many deleted files share each
// 64 KiB block, the requests its quick scan gives, and two unreadable
// sectors: one in the middle of file 3, one over the last (partial) sector
// of file 8; file 2 shares the first one's block.
struct BadSectorVolume {
  static std::string file_name(size_t i) { return "Data file " + std::to_string(i) + ".bin"; }  // long names survive deletion
  TempDir dir;
  fs::path image;
  Bytes volume;
  std::vector<Bytes> contents;
  std::vector<RecoverRequest> files;
  std::map<std::string, uint64_t> start_of;
  uint64_t bad1 = 0, bad2 = 0, f8_end = 0;
  std::string error;

  BadSectorVolume() {
    image = dir / "fat.img";
    std::string script = "set -e; truncate -s 8M " + testing::shell_quote(image) + "; mkfs.fat -F 16 -s 1 " +
                         testing::shell_quote(image) + " >/dev/null; export MTOOLS_SKIP_CHECK=1; ";
    for (int i = 0; i < 12; ++i) {
      contents.push_back(testing::pseudo_random_bytes(3000 + 1700 * static_cast<size_t>(i), 40 + i));
      const fs::path f = dir / file_name(static_cast<size_t>(i));
      testing::write_file(f, contents.back());
      script += "mcopy -i " + testing::shell_quote(image) + " " + testing::shell_quote(f) + " ::; ";
    }
    script += "mdel -i " + testing::shell_quote(image) + " '::Data file*'";
    const auto made = testing::run_command("bash -c " + testing::shell_quote(script), 60);
    if (made.exit_code != 0) {
      error = made.output;
      return;
    }
    RecordingEventSink scan_sink;
    if (!testing::run_scan_on_thread(scan_sink, image_source(image), false, make_cancel_flag())) {
      error = "scan failed";
      return;
    }
    for (const auto& e : testing::decode_scan(scan_sink).entries) {
      if (!e["is_dir"].get<bool>()) files.push_back(request_of(e));
    }
    volume = read_file(image);
    auto plain = open_device_reader(image.string(), volume.size(), 0);
    auto params = plain ? parse_fat_boot_sector(*plain) : unexpected(EngineError::corrupt("no reader"));
    if (!params || files.size() != contents.size()) {
      error = "not the volume expected";
      return;
    }
    for (const RecoverRequest& r : files) {
      start_of[r.name] = fat_cluster_offset(*params, static_cast<uint32_t>(r.record_number));
    }
    bad1 = start_of[file_name(3)] + 2 * 512;
    f8_end = start_of[file_name(8)] + contents[8].size();
    bad2 = (f8_end - 1) / 512 * 512;
    if (bad1 / CachedDeviceReader::kBlockSize != start_of[file_name(2)] / CachedDeviceReader::kBlockSize) {
      error = "the fixture must put a healthy file in the block of a bad sector";
    }
  }
  std::vector<testing::MemoryDevice::Range> bad_ranges() const { return {{bad1, 512}, {bad2, 512}}; }

  // Every file without a bad byte exact; files 3 and 8 kept as
  // "(incomplete)" with their good bytes exact and the bad sector zeroed,
  // reported failed with the count of bytes that could not be read.
  void check(const std::vector<Json>& events, const fs::path& out) const {
    std::map<uint64_t, Json> by_record;
    for (const Json& ev : events) {
      if (ev["type"] == "FileDone" || ev["type"] == "FileFailed") by_record[ev["data"]["record_number"]] = ev;
    }
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string name = file_name(i);
      SCOPED_TRACE(name);
      const auto req = std::find_if(files.begin(), files.end(), [&](const RecoverRequest& r) { return r.name == name; });
      ASSERT_TRUE(by_record.count(req->record_number));
      const Json& ev = by_record.at(req->record_number);
      if (i != 3 && i != 8) {
        EXPECT_EQ(ev["type"], "FileDone") << ev.dump();
        EXPECT_EQ(read_file(out / name), contents[i]);
        continue;
      }
      const uint64_t unreadable = i == 3 ? 512 : f8_end - bad2;
      const std::string incomplete = "Data file " + std::to_string(i) + " (incomplete).bin";
      EXPECT_EQ(ev, Json::parse(R"({"type":"FileFailed","data":{"record_number":)" + std::to_string(req->record_number) +
                                R"(,"name":")" + name + R"(","error":")" + std::to_string(unreadable) + " of " +
                                std::to_string(contents[i].size()) +
                                R"( bytes could not be read (unreadable sectors); the readable bytes are kept, the )"
                                R"(unreadable ones zero-filled","incomplete_name":")" + incomplete +
                                R"(","unreadable_bytes":)" + std::to_string(unreadable) + "}}"));
      EXPECT_FALSE(fs::exists(out / name));
      Bytes expect = contents[i];
      const uint64_t bad_at = (i == 3 ? bad1 : bad2) - start_of.at(name);
      std::fill(expect.begin() + static_cast<long>(bad_at), expect.begin() + static_cast<long>(bad_at + unreadable), 0);
      EXPECT_EQ(read_file(out / incomplete), expect);
    }
    EXPECT_EQ(events.back()["data"], Json::parse(R"({"succeeded":)" + std::to_string(files.size() - 2) + R"(,"failed":2})"));
  }
};

// Through the device reader over a device whose reads fail on the bad
// sectors, whatever their size.
TEST(RecoveryWorker, UnreadableSectorsCostOnlyTheirOwnBytes) {
  KD_REQUIRE_TOOL("mkfs.fat");
  KD_REQUIRE_TOOL("mcopy");
  const BadSectorVolume v;
  ASSERT_TRUE(v.error.empty()) << v.error;
  CachedDeviceReader device(testing::failing_device(v.volume, v.bad_ranges()), v.volume.size(), 0);
  TempDir out;
  RecordingEventSink sink;
  std::ostringstream diag;
  Expected<uint32_t, std::string> n = unexpected(std::string());
  std::thread([&] { n = recover_files_from(sink, device, out.path().string(), v.files, make_cancel_flag(), diag); }).join();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, v.files.size() - 2);
  std::vector<Json> events;
  for (const auto& e : sink.events()) events.push_back(*json_parse(e.payload));
  v.check(events, out.path());
}

// The same volume as a real disk with bad sectors: a FUSE file that fails
// reads touching them, under a read-only loop device, recovered by the
// worker as the command runs it.  Buffered reads there fail the kernel's
// whole page around a bad sector; the sector retry reads past the cache.
TEST(RecoveryWorker, UnreadableSectorsOfALoopDeviceCostOnlyTheirOwnBytes) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("mkfs.fat");
  KD_REQUIRE_TOOL("mcopy");
  const BadSectorVolume v;
  ASSERT_TRUE(v.error.empty()) << v.error;
  std::vector<testing::ByteRange> bad;
  for (const auto& [at, len] : v.bad_ranges()) bad.push_back({at, len});
  testing::FaultyFuse faulty(v.image, bad, v.dir / "fuse");
  if (!faulty.ok()) GTEST_SKIP() << faulty.error();
  testing::LoopDevice loop(faulty.file());
  ASSERT_TRUE(loop.ok()) << loop.error();
  TempDir out;
  const WorkerRun w = run_worker({loop.node(), 0, v.volume.size(), false}, out.path(), v.files);
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_EQ(*w.result, v.files.size() - 2);
  v.check(w.events, out.path());
}

TEST(RecoveryWorker, ExfatFilesEqualTheOriginals) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("mkfs.exfat");
  KD_REQUIRE_TOOL("mount.exfat-fuse");
  TempDir dir;
  const Fixture fx = make_fixture(dir, "engine/src/exfat/testdata/make_exfat_fixture.sh", "", "exfat");
  ASSERT_TRUE(fx.ok) << fx.log;
  size_t compared = 0;
  // Deleted chained files lost their chain: only contiguous ones are whole.
  scan_and_recover(fx, {"contiguous"}, compared);
  EXPECT_GE(compared, 5u);
}

TEST(RecoveryWorker, ExfatChainsAreFollowed) {
  // A chain 5 -> 9 -> 7 and a loop 20 -> 21 -> 20 in a volume made in memory.
  testing::ExfatImage img;
  img.set_fat(5, 9);
  img.set_fat(9, 7);
  img.set_fat(7, 0xFFFFFFFF);
  img.set_fat(20, 21);
  img.set_fat(21, 20);
  for (uint32_t c : {5u, 7u, 9u, 20u, 21u}) img.write_cluster(c, Bytes(512, static_cast<uint8_t>(c)));
  TempDir d;
  testing::write_file(d / "x.img", img.bytes);
  const std::vector<RecoverRequest> files = {
      {FileSource::ExfatDirectory, 5, "chain.bin", "\\", 1300},
      {FileSource::ExfatDirectory, 20, "loop.bin", "\\", 5000},
      {FileSource::ExfatDirectory, 1, "bad.bin", "\\", 10},
  };
  TempDir out;
  const WorkerRun w = run_worker(image_source(d / "x.img"), out.path(), files);
  ASSERT_TRUE(w.result) << w.result.error();
  Bytes chain(512, 5);
  chain.insert(chain.end(), 512, 9);
  chain.insert(chain.end(), 276, 7);
  EXPECT_EQ(read_file(out / "chain.bin"), chain);
  Bytes loop(512, 20);
  loop.insert(loop.end(), 512, 21);
  EXPECT_EQ(read_file(out / "loop.bin"), loop);  // stops at the repeated cluster
  EXPECT_EQ(w.events[4]["data"]["error"], "corrupt structure: cannot recover a file with no valid first cluster");
}

// A card with no file system: files at sector and 4 KiB offsets between
// random, zero and text filler, two photos in two pieces (split at a 4 KiB
// bound and at a 512-byte one).  The deep scan lists each once at its
// offset and nothing else, and the recovery copies each equal to the file.
TEST(RecoveryWorker, DeepScanOfARawCardRecoversEveryFileExactly) {
  const auto& fx = carve_test::Fixtures::get();
  for (const char* name : {"jpeg", "jpeg_big", "png", "pdf", "zip", "sqlite"}) {
    if (fx[name].empty()) GTEST_SKIP() << "the " << name << " sample could not be made";
  }
  const Bytes& photo = fx["jpeg_big"];
  ASSERT_GT(photo.size(), 16u * 1024);
  constexpr size_t MiB = 1 << 20;
  Bytes card(8 * MiB, 0);
  const Bytes noise = testing::pseudo_random_bytes(MiB, 41);
  std::copy(noise.begin(), noise.end(), card.begin());
  const std::string text = "The quick brown fox jumps over the lazy dog. ";
  for (size_t at = 2 * MiB + MiB / 2; at + text.size() <= 3 * MiB; at += text.size()) {
    std::copy(text.begin(), text.end(), card.begin() + static_cast<ptrdiff_t>(at));
  }
  struct Placed {
    uint64_t at;
    const Bytes* file;
    uint64_t first = 0;   // two pieces: the first piece's length
    uint64_t gap = 0;     // and the filler between them
  };
  const Placed placed[] = {
      {MiB + 3 * 512, &fx["jpeg"]},
      {2 * MiB, &fx["png"]},
      {3 * MiB + 7 * 512, &fx["pdf"]},
      {4 * MiB + 3 * 4096, &fx["zip"]},
      {4 * MiB + 512 * 1024 + 512, &fx["sqlite"]},
      {5 * MiB, &photo, 3 * 4096, 2 * 4096},
      {6 * MiB + 512, &photo, 19 * 512, 5 * 512},
  };
  for (const Placed& p : placed) {
    const Bytes& f = *p.file;
    auto to = card.begin() + static_cast<ptrdiff_t>(p.at);
    if (p.first == 0) {
      std::copy(f.begin(), f.end(), to);
      continue;
    }
    const auto split = f.begin() + static_cast<ptrdiff_t>(p.first);
    std::copy(f.begin(), split, to);
    const Bytes filler = carve_test::marker_filler(p.gap, p.at);
    std::copy(filler.begin(), filler.end(), to + static_cast<ptrdiff_t>(p.first));
    std::copy(split, f.end(), to + static_cast<ptrdiff_t>(p.first + p.gap));
  }
  TempDir d;
  const fs::path image = d / "card.img";
  testing::write_file(image, card);

  RecordingEventSink scan_sink;
  ASSERT_TRUE(testing::run_scan_on_thread(scan_sink, image_source(image), true, make_cancel_flag()));
  const auto scan = testing::decode_scan(scan_sink);
  std::map<uint64_t, Json> by_offset;
  for (const auto& e : scan.entries) by_offset[e["record_number"].get<uint64_t>()] = e;
  EXPECT_EQ(by_offset.size(), std::size(placed)) << json_dump(Json(scan.entries));
  std::vector<RecoverRequest> files;
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.at);
    ASSERT_TRUE(by_offset.count(p.at));
    const Json& e = by_offset.at(p.at);
    EXPECT_EQ(e["source"], p.first == 0 ? "Carved" : "CarvedFragmented");
    EXPECT_EQ(e["size"], p.file->size());
    files.push_back(request_of(e));
  }
  TempDir out;
  const WorkerRun w = run_worker(image_source(image), out.path(), files);
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_EQ(*w.result, files.size());
  std::map<uint64_t, const Bytes*> original;
  for (const Placed& p : placed) original[p.at] = p.file;
  size_t done = 0;
  for (const auto& ev : w.events) {
    if (ev["type"] == "FileFailed") ADD_FAILURE() << json_dump(ev);
    if (ev["type"] != "FileDone") continue;
    const uint64_t at = ev["data"]["record_number"];
    ASSERT_TRUE(original.count(at)) << at;
    EXPECT_EQ(read_file(out / ev["data"]["name"].get<std::string>()), *original.at(at)) << at;
    ++done;
  }
  EXPECT_EQ(done, std::size(placed));
}

TEST(RecoveryWorker, FailuresBeforeTheLoopSendNoEvent) {
  TempDir d;
  testing::write_file(d / "zeros.img", Bytes(1 << 20, 0));
  testing::write_file(d / "a file", std::string("x"));
  // Carved files are read back without a file system; a file system's own
  // entries are not.
  const std::vector<RecoverRequest> one = {{FileSource::FatDirectory, 5, "a.bin", "\\", 1}};
  struct Row {
    const char* what;
    VolumeSource src;
    fs::path dest;
    std::string error;
  };
  const Row rows[] = {
      {"no file system", image_source(d / "zeros.img"), d / "out1",
       "unsupported filesystem: boot sector FileSystemName field is not EXFAT"},
      {"destination not creatable", image_source(d / "zeros.img"), d / "a file/sub",
       (d / "a file/sub").string() + ": Not a directory"},
      {"device not openable", {(d / "missing.img").string(), 0, 4096, false}, d / "out2", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const WorkerRun w = run_worker(r.src, r.dest, one);
    ASSERT_FALSE(w.result);
    if (!r.error.empty()) {
      EXPECT_EQ(w.result.error(), r.error);
    }
    EXPECT_TRUE(w.events.empty());
    // Nothing was saved: the folder made for the destination goes again.
    EXPECT_FALSE(fs::exists(r.dest));
  }
}

}  // namespace
}  // namespace kd
