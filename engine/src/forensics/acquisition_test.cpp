/*
 * Runs whole acquisitions against an in-memory block device that fails on cue, then checks what is
 * left behind: the image bytes, the returned manifest, the audit log, the progress events and the
 * error text. A Rig owns the source bytes, the fault settings, a temporary folder and the
 * environment handed to run_acquisition, which opens a FaultDevice over those bytes. Faults on the
 * destination side come from FaultyFiles, which wraps the real file layer and breaks chosen steps.
 * Tests set clocks, cancel flags, event sinks and files on the Rig's environment before they start
 * the run they affect. Later tests also hash finished images again and write reports from them.
 */
#include "forensics/acquisition.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "common/crypto.h"
#include "device/device_reader.h"
#include "forensics/audit_log.h"
#include "forensics/case_paths.h"
#include "forensics/image_rehash.h"
#include "forensics/report.h"
#include "testing/test_support.h"

namespace kd::forensics {
namespace {

using kd::testing::sha256_file_hex;
using kd::testing::TempDir;
using kd::testing::write_file;

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

// How a fake device misbehaves.  Offsets are absolute device offsets.
struct Faults {
  std::vector<std::pair<uint64_t, uint64_t>> bad;  // [start, end): reads touching them fail with EIO
  uint64_t short_from = UINT64_MAX;  // data stops here: reads before it are cut short ...
  int after_short_errno = 0;         // ... and reads from it fail with this (0: give no bytes)
  uint64_t vanish_from = UINT64_MAX; // reads touching this or later fail with ENODEV
  uint32_t sector = 512;
  bool direct_refused = false;  // direct reads fail with EINVAL, as on a device that refuses O_DIRECT
};

Faults bad_at(std::vector<std::pair<uint64_t, uint64_t>> bad, uint32_t sector = 512) {
  Faults f;
  f.bad = std::move(bad);
  f.sector = sector;
  return f;
}
Faults stops_at(uint64_t offset, int then_errno) {
  Faults f;
  f.short_from = offset;
  f.after_short_errno = then_errno;
  return f;
}
Faults vanishes_at(uint64_t offset) {
  Faults f;
  f.vanish_from = offset;
  return f;
}

// Counts read attempts by device sector. It is held by shared pointer so the counts outlive the
// device that a run opens and closes, and it is locked so reads may come from more than one
// thread.
struct DeviceLog {
  std::mutex mu;
  std::map<uint64_t, int> reads_per_sector;  // 512-byte units
};

// A device over bytes in memory, failing as its Faults say.
class FaultDevice final : public platform::BlockDevice {
 public:
  // The source bytes are held by reference, so the vector passed in must outlive the device. The
  // faults are a copy, so changing the Rig's faults later affects only devices opened after that.
  FaultDevice(const std::vector<uint8_t>& data, Faults f, std::shared_ptr<DeviceLog> log)
      : data_(data), f_(std::move(f)), log_(std::move(log)) {}

  // The order of the checks decides which fault wins: a vanished device comes before a bad sector,
  // and a bad sector before a short read. Only a read that passes them all copies bytes.
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    {
      // Counting comes before the fault checks, so failed attempts count too. That is what lets
      // the tests bound how often a bad sector is tried.
      std::lock_guard<std::mutex> lock(log_->mu);
      // A sector that is only partly covered still counts. A 10-byte read at offset 600 starts in
      // sector 1 (600 / 512) and ends at 610, before sector 2 begins at 1024, so it adds one to
      // sector 1 alone.
      for (uint64_t s = offset / 512; s * 512 < offset + buf.size(); ++s) ++log_->reads_per_sector[s];
    }
    const uint64_t end = offset + buf.size();
    // The end is exclusive, so a read that ends exactly at vanish_from still succeeds; one byte
    // more and it fails.
    if (end > f_.vanish_from) return unexpected(IoError::from_errno(ENODEV));
    for (auto [a, b] : f_.bad) {
      // This is the overlap test for half-open ranges. With [1024, 1536) bad, a read of 512 to
      // 1024 and one starting at 1536 both succeed, while a read of 1535 to 1536 fails.
      if (offset < b && a < end) return unexpected(IoError::from_errno(EIO));
    }
    if (offset >= f_.short_from) {
      if (f_.after_short_errno) return unexpected(IoError::from_errno(f_.after_short_errno));
      return size_t{0};
    }
    // A read that crosses a stopping point gives the bytes before it and no error, so the caller
    // has to notice the short count. With short_from at MiB + 66560, a 1 MiB read at MiB returns
    // 66560 bytes.
    const uint64_t stop = std::min<uint64_t>({end, data_.size(), f_.short_from});
    // Without this, an offset past the end of the data would make stop - offset wrap to a huge
    // length in the copy below.
    if (offset >= stop) return size_t{0};
    std::memcpy(buf.data(), data_.data() + offset, stop - offset);
    return static_cast<size_t>(stop - offset);
  }
  // The faults are per sector already: a direct read fails as a plain one does.
  IoResult<size_t> read_direct_at(uint64_t offset, std::span<uint8_t> buf) override {
    // A refused direct read returns before anything is counted, so reads_per_sector holds only the
    // attempts that reached read_at.
    if (f_.direct_refused) return unexpected(IoError::from_errno(EINVAL));
    // O_DIRECT wants offset, length and buffer address aligned. Memory would accept any values, so
    // these checks stand in for the kernel's refusal and catch a caller that forgets.
    EXPECT_EQ(offset % f_.sector, 0u);
    EXPECT_EQ(buf.size() % f_.sector, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data()) % 4096, 0u);
    // Direct and plain reads share one tally, so the limit of two reads per sector covers the
    // first large read and the retry together.
    return read_at(offset, buf);
  }
  IoResult<uint64_t> size() override { return static_cast<uint64_t>(data_.size()); }
  uint32_t logical_sector_size() override { return f_.sector; }

 private:
  const std::vector<uint8_t>& data_;
  Faults f_;
  std::shared_ptr<DeviceLog> log_;
};

// Whole-file reads in one call (the tests read images of some MiB).
std::string text_of(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s(static_cast<size_t>(std::filesystem::file_size(p)), '\0');
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  const std::string s = text_of(p);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Returns the action names in log order and also checks the log itself, so a broken log fails the
// calling test even if the names look right. The message is built only on failure, when either the
// error or the broken entry is there to be read.
std::vector<std::string> actions_of(const std::filesystem::path& log) {
  auto check = verify_audit_log(log);
  EXPECT_TRUE(check && !check->broken) << (check ? check->broken->reason : check.error().text());
  std::vector<std::string> out;
  if (check) for (const auto& e : check->entries) out.push_back(e.action);
  return out;
}

// The slash in the case number is deliberate: it cannot stand in a folder name, so these tests
// also cover its mapping to the 2024_17 that case_dir expects.
const CaseInfo kCase{"2024/17", "A. Examiner", "Warrant 99", ""};
// The exact reason text recorded for a range that failed with EIO. The expected ranges are
// compared with it character for character, so a change in the error wording shows up in many
// tests.
const std::string kEio = "platform error: read failed: Input/output error (os error 5)";

// Everything one run needs. The open_device callback captures this, so a Rig must stay where it
// was built: a copy or a move would leave the callback pointing at the old object.
struct Rig {
  explicit Rig(uint64_t size, Faults f = {}) : data(kd::testing::pseudo_random_bytes(size, size)), faults(f) {
    // Each open builds a new device over the same bytes and the same log, so read counts add up
    // over the runs of one Rig. Any other path fails, which the refusal test uses for a device
    // that cannot be opened.
    env.open_device = [this](const std::string& path) -> Result<std::unique_ptr<platform::BlockDevice>> {
      if (path != "/dev/fake") return unexpected(EngineError::platform("open(" + path + ") failed"));
      return std::unique_ptr<platform::BlockDevice>(std::make_unique<FaultDevice>(data, faults, log));
    };
    env.events = &events;
    // The limit is not part of the environment, so each Rig sets it again rather than rely on what
    // an earlier test left.
    set_scan_speed_limit(scan_speed_limit_from_mb(2048));
  }
  // A len of 0 means the rest of the device after base. A source of unknown length therefore
  // cannot be expressed here; the refusal test calls run_acquisition directly for it.
  Result<ImageManifest> run(uint64_t base = 0, uint64_t len = 0) {
    VolumeSource src{"/dev/fake", base, len ? len : data.size() - base, false};
    return run_acquisition(env, dir.path(), kCase, src);
  }
  std::filesystem::path case_dir() const { return dir.path() / "2024_17"; }

  std::vector<uint8_t> data;
  Faults faults;
  std::shared_ptr<DeviceLog> log = std::make_shared<DeviceLog>();
  RecordingEventSink events;
  AcquisitionEnv env;
  TempDir dir;
};

TEST(Acquisition, UnreadableSectorsTable) {
  struct Case {
    std::string name;
    uint64_t size;
    Faults faults;
    // Offsets here count from the start of the source, while the offsets in faults count from the
    // start of the device. The two differ only when base is not 0.
    std::vector<UnreadableRange> want;
    uint64_t base = 0;
  };
  const uint64_t S = MiB + 64 * KiB + 1024;  // where a short device stops
  // Expected ranges are whole sectors clipped to the source. In the bad tail, the fault at 2 MiB +
  // 600 lies in the sector starting at 2 MiB + 512, and the source ends at 2 MiB + 700, so 188
  // bytes are lost. With 4096-byte sectors, 100 bad bytes cost the full 4096. In the last row the
  // device offset 2 MiB + 1024 less the base MiB + 512 gives MiB + 512.
  const std::vector<Case> cases = {
      {"no faults, size not a multiple of 512", MiB + 300, {}, {}},
      {"one bad sector", 3 * MiB, bad_at({{MiB + 2560, MiB + 3072}}), {{MiB + 2560, 512, kEio}}},
      {"bad run across a 64 KiB boundary", 2 * MiB, bad_at({{64 * KiB - 1024, 64 * KiB + 1024}}),
       {{64 * KiB - 1024, 2048, kEio}}},
      {"bad run across a 1 MiB boundary: one range", 3 * MiB, bad_at({{MiB - 1024, MiB + 1024}}),
       {{MiB - 1024, 2048, kEio}}},
      {"bad sectors with good ones between", 2 * MiB,
       bad_at({{MiB + 512, MiB + 1024}, {MiB + 2048, MiB + 3072}, {MiB + 4608, MiB + 5120}}),
       {{MiB + 512, 512, kEio}, {MiB + 2048, 1024, kEio}, {MiB + 4608, 512, kEio}}},
      {"a dead region over several slots", 24 * MiB, bad_at({{3 * MiB + 4096, 13 * MiB}}),
       {{3 * MiB + 4096, 10 * MiB - 4096, kEio}}},
      {"a whole bad block", 2 * MiB, bad_at({{128 * KiB, 192 * KiB}}), {{128 * KiB, 64 * KiB, kEio}}},
      {"bad tail of a size not a multiple of 512", 2 * MiB + 700, bad_at({{2 * MiB + 600, 2 * MiB + 700}}),
       {{2 * MiB + 512, 188, kEio}}},
      {"short read, then errors", 3 * MiB, stops_at(S, EIO), {{S, 3 * MiB - S, kEio}}},
      {"no bytes from some offset on", 3 * MiB, stops_at(S, 0), {{S, 3 * MiB - S, "end of device"}}},
      {"4096-byte sectors", 2 * MiB, bad_at({{MiB + 100, MiB + 200}}, 4096), {{MiB, 4096, kEio}}},
      {"source inside a disk at an odd offset", 4 * MiB, bad_at({{2 * MiB + 1024, 2 * MiB + 1536}}),
       {{MiB + 512, 512, kEio}}, MiB + 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is larger than the source by base, so the source always runs to the device's last
    // byte. The expected bytes below, taken from base to the end, rely on this.
    Rig rig(c.size + c.base, c.faults);
    auto m = rig.run(c.base, c.size);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->unreadable, c.want);

    // The image is the source with exactly the listed ranges zeroed.
    std::vector<uint8_t> expected(rig.data.begin() + static_cast<ptrdiff_t>(c.base), rig.data.end());
    for (const auto& r : c.want) std::memset(expected.data() + r.offset, 0, r.length);
    const auto image = read_file(m->image_path);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both vectors, megabytes of them,
    // on a mismatch.
    EXPECT_TRUE(image == expected) << "image differs from the source with its bad sectors zeroed";
    // The manifest hash covers the image as written, zeros included. This is why a run with
    // unreadable sectors can still be verified.
    EXPECT_EQ(m->sha256, to_hex(sha256(expected)));
    EXPECT_EQ(m->source_len, c.size);
    EXPECT_EQ(m->image_len, c.size);
    EXPECT_TRUE(m->verified);

    // No sector was read more than twice (once in a large read, once alone).
    int most = 0;
    for (auto [s, n] : rig.log->reads_per_sector) most = std::max(most, n);
    EXPECT_LE(most, 2);

    std::vector<std::string> want_actions = {"acquire.start", "acquire.verify", "manifest.write", "acquire.done"};
    // The unreadable entry is expected once, however many ranges there are, right after the start
    // and before the verification.
    if (!c.want.empty()) want_actions.insert(want_actions.begin() + 1, "acquire.unreadable");
    EXPECT_EQ(actions_of(rig.case_dir() / "audit.log"), want_actions);
    // The manifest returned to the caller and the one on disk must be the same text, byte for
    // byte.
    EXPECT_EQ(text_of(manifest_path_for(m->image_path)), manifest_file_text(*m));
  }
}

// A failing source read the way rescue tools read it: a dead region costs a
// few dozen failed reads (not one per sector) and is one range; scattered
// bad sectors are each read twice at most, the good sectors round them
// once more at most; progress names the passes while reads are retried.
TEST(Acquisition, FailingReadsAreFewAndNoSectorIsReadMoreThanTwice) {
  struct Case {
    std::string name;
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> bad;
    uint64_t most_failed_reads;
  };
  std::vector<std::pair<uint64_t, uint64_t>> scattered;
  // The step of 777 KiB is no multiple of 64 KiB, so the bad sectors fall at varying places inside
  // the larger reads. The last one starts at 39 * 777 + 3 = 30306 KiB, well within the 32 MiB
  // device.
  for (uint64_t i = 0; i < 40; ++i) scattered.push_back({i * 777 * KiB + 3 * KiB, i * 777 * KiB + 3 * KiB + 512});
  // The dead region holds 32768 sectors of 512 bytes, so a limit of 64 failed reads rules out
  // trying each one. A scattered bad sector may fail twice, once inside a large read and once
  // alone, hence 2 * 40.
  const std::vector<Case> cases = {
      {"16 MiB dead in 40 MiB", 40 * MiB, {{20 * MiB + 512, 36 * MiB + 512}}, 64},
      {"40 scattered bad sectors in 32 MiB", 32 * MiB, scattered, 2 * 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.size, bad_at(c.bad));
    AcquisitionTimes times;
    rig.env.times = &times;
    // With no interval to wait for, the short retry passes are not lost to pacing, and the search
    // for a trim event below has something to find.
    rig.env.progress_interval_ms = 0;
    auto m = rig.run();
    ASSERT_TRUE(m) << m.error();
    std::vector<UnreadableRange> want;
    // The bad ranges start and end on sector boundaries, so they can be expected unchanged in the
    // manifest.
    for (auto [a, b] : c.bad) want.push_back({a, b - a, kEio});
    EXPECT_EQ(m->unreadable, want);
    EXPECT_LE(times.failed_reads, c.most_failed_reads);
    // Sectors passed over inside the dead region are counted in the log.
    auto check = verify_audit_log(rig.case_dir() / "audit.log");
    // The usual four entries of a run plus the unreadable one, which is therefore at index 1.
    ASSERT_TRUE(check && !check->broken && check->entries.size() == 5u);
    EXPECT_EQ(check->entries[1].detail.find("ranges=" + std::to_string(want.size()) + " bytes_zeroed="), 0u);
    // The key must appear exactly when bytes were passed over, so its absence in the log carries
    // meaning too.
    EXPECT_EQ(detail_value(check->entries[1].detail, "bytes_not_read_alone").has_value(), times.not_retried_bytes > 0);
    // Only the dead-region row has a single range. There sectors are skipped without a read of
    // their own; in the scattered row each bad sector has to be tried alone.
    EXPECT_EQ(times.not_retried_bytes > 0, want.size() == 1);
    int most = 0;
    for (auto [s, n] : rig.log->reads_per_sector) most = std::max(most, n);
    EXPECT_LE(most, 2);
    std::vector<uint8_t> expected = rig.data;
    for (const auto& r : want) std::memset(expected.data() + r.offset, 0, r.length);
    EXPECT_EQ(m->sha256, to_hex(sha256(expected)));
    EXPECT_TRUE(m->verified);
    bool retried = false;
    for (const auto& e : rig.events.events()) {
      retried = retried || e.payload.find("\"pass\":\"trim\"") != std::string::npos;
    }
    EXPECT_TRUE(retried);
  }
}

TEST(Acquisition, RecordsEveryStepWithItsDetails) {
  Rig rig(MiB + 1);
  auto clock = std::make_shared<uint64_t>(1'700'000'000'000);
  // The clock moves one step per call, which pins the order and number of calls: the first names
  // the image (...000), the second is the start time (...001), the third the finish (...002). One
  // more call inside the run would shift these values.
  rig.env.wall_ms = [clock] { return (*clock)++; };
  auto m = rig.run();
  ASSERT_TRUE(m) << m.error();
  const std::string image = (rig.case_dir() / "2024_17_1700000000000.img").string();
  EXPECT_EQ(m->image_path, image);
  EXPECT_EQ(m->source, "/dev/fake (offset 0, length 1048577)");
  EXPECT_EQ(m->case_info, kCase);
  EXPECT_EQ(m->tool, "Kelvadrome");
  EXPECT_EQ(m->tool_version, "0.1.0");
  EXPECT_EQ(m->started_ms, 1'700'000'000'001u);
  EXPECT_EQ(m->finished_ms, 1'700'000'000'002u);

  auto check = verify_audit_log(rig.case_dir() / "audit.log");
  ASSERT_TRUE(check && !check->broken);
  ASSERT_EQ(check->entries.size(), 4u);
  const auto& e = check->entries;
  EXPECT_EQ(e[0].detail, "case=2024/17 source=/dev/fake (offset 0, length 1048577) length=1048577 image=" + image);
  EXPECT_EQ(e[1].detail, "sha256=" + m->sha256 + " length=1048577 result=match");
  EXPECT_EQ(e[2].detail, image + ".manifest.json");
  EXPECT_EQ(e[3].detail, "sha256=" + m->sha256 + " verified=true");

  // The hash agrees with an outside tool.
  auto out = kd::testing::run_command("openssl dgst -sha256 -r " + kd::testing::shell_quote(image), 30);
  ASSERT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(out.output.substr(0, 64), m->sha256);

  // A second run into the same case continues its log beside the first image.
  auto again = rig.run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->image_path, m->image_path);
  EXPECT_EQ(actions_of(rig.case_dir() / "audit.log").size(), 8u);
}

TEST(Acquisition, ProgressIsPacedAndEndsWithTheTotal) {
  Rig rig(10 * MiB);
  auto clock = std::make_shared<uint64_t>(0);
  // Time passes only when the run asks for it, 30 ms a call. With one call per 1 MiB chunk, four
  // chunks make 120 ms, which fits the events 4 MiB apart below. Asking the clock more or less
  // often would move them.
  rig.env.steady_ms = [clock] { return *clock += 30; };
  ASSERT_TRUE(rig.run());
  std::vector<std::string> payloads;
  for (const auto& e : rig.events.events()) {
    EXPECT_EQ(e.name, "forensic-progress");
    payloads.push_back(e.payload);
  }
  // The last copy event comes only 2 MiB after the one before it: reaching the total overrides the
  // pacing, so a listener always sees the copy complete before the verify pass reports.
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          "{\"done\":4194304,\"total\":10485760,\"pass\":\"copy\",\"retryBytes\":0}",
                          "{\"done\":8388608,\"total\":10485760,\"pass\":\"copy\",\"retryBytes\":0}",
                          "{\"done\":10485760,\"total\":10485760,\"pass\":\"copy\",\"retryBytes\":0}",
                          "{\"done\":10485760,\"total\":10485760,\"pass\":\"verify\",\"retryBytes\":0}"}));
  // A one-chunk source gives its one last event whatever the clock says,
  // and the read-back's.
  Rig one(MiB);
  ASSERT_TRUE(one.run());
  ASSERT_EQ(one.events.events().size(), 2u);
  EXPECT_EQ(one.events.events()[0].payload, "{\"done\":1048576,\"total\":1048576,\"pass\":\"copy\",\"retryBytes\":0}");
}

TEST(Acquisition, AVanishedDeviceFailsTheRun) {
  // The first two 1 MiB chunks can be read; the one starting at 2 MiB touches the vanishing point.
  // ENODEV must end the run, not be treated as a bad sector, or the rest of the image would be
  // filled with zeros.
  Rig rig(4 * MiB, vanishes_at(2 * MiB + 64 * KiB));
  auto m = rig.run();
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().text().find("the source device is gone"), std::string::npos) << m.error();
  EXPECT_NE(m.error().text().find("No such device (os error 19)"), std::string::npos) << m.error();
  EXPECT_EQ(actions_of(rig.case_dir() / "audit.log"), (std::vector<std::string>{"acquire.start", "acquire.failed"}));
  for (const auto& f : std::filesystem::directory_iterator(rig.case_dir())) {
    EXPECT_EQ(f.path().string().find(".manifest.json"), std::string::npos) << f.path();
    if (f.path().extension() == ".img") {
      // An image that was cut off must not carry the name of a finished one.
      EXPECT_NE(f.path().string().find(" (incomplete).img"), std::string::npos);
    }
  }
}

// A device that refuses direct I/O: failed reads are retried through the
// page cache as before, and the case log says so.
TEST(Acquisition, ARefusedDirectRetryIsRecorded) {
  Faults f = bad_at({{MiB + 2560, MiB + 3072}});
  f.direct_refused = true;
  Rig rig(2 * MiB, f);
  auto m = rig.run();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->unreadable, (std::vector<UnreadableRange>{{MiB + 2560, 512, kEio}}));
  auto check = verify_audit_log(rig.case_dir() / "audit.log");
  ASSERT_TRUE(check && !check->broken);
  // The usual four entries, plus the note on cached retries and the unreadable range, both before
  // the verification.
  ASSERT_EQ(check->entries.size(), 6u);
  EXPECT_EQ(check->entries[1].action, "acquire.cached_retry");
  EXPECT_EQ(check->entries[1].detail,
            "direct I/O refused (Invalid argument (os error 22)): failed reads were retried through the page cache, "
            "which can fail a whole cached page around a bad sector");
  EXPECT_EQ(check->entries[2].action, "acquire.unreadable");

  // No failed read: nothing to say.
  Faults clean;
  clean.direct_refused = true;
  Rig ok(MiB, clean);
  ASSERT_TRUE(ok.run());
  EXPECT_EQ(actions_of(ok.case_dir() / "audit.log").size(), 4u);
}

// A run stopped by its flag: the chunk in hand is the last, the log says
// "acquire.cancelled", the image is left "(incomplete)", no manifest.
TEST(Acquisition, ACancelledRunLeavesAnIncompleteImage) {
  Rig rig(8 * MiB);
  auto asked = std::make_shared<int>(0);
  // The flag answers no three times and yes from the fourth call on, so with one question per 1
  // MiB chunk at most 3 MiB can reach the image, the bound checked below.
  rig.env.cancelled = [asked] { return ++*asked > 3; };
  // A fixed clock makes the image name predictable.
  rig.env.wall_ms = [] { return uint64_t{1'700'000'000'000}; };
  auto m = rig.run();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "acquisition cancelled");
  EXPECT_EQ(m.error().code(), ErrorCode::Cancelled);
  const auto left = rig.case_dir() / "2024_17_1700000000000 (incomplete).img";
  auto check = verify_audit_log(rig.case_dir() / "audit.log");
  ASSERT_TRUE(check && !check->broken);
  ASSERT_EQ(check->entries.size(), 2u);
  EXPECT_EQ(check->entries[1].action, "acquire.cancelled");
  EXPECT_EQ(check->entries[1].detail, "image=" + left.string());
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(rig.case_dir())) names.push_back(f.path().filename());
  std::sort(names.begin(), names.end());
  // The full folder listing is compared, which also proves that no manifest and no image under its
  // final name were left.
  EXPECT_EQ(names, (std::vector<std::string>{"2024_17_1700000000000 (incomplete).img", "audit.log"}));
  // What was written before the stop is the source's start, never more than the chunks read.
  const auto image = read_file(left);
  EXPECT_LE(image.size(), 3 * MiB);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), rig.data.begin()));
}

// Stopped while it goes back to what failed: what was read is kept in the
// incomplete image (the failing stretch left as zeros), nothing is verified.
TEST(Acquisition, ACancelDuringTheRetryKeepsWhatWasRead) {
  Rig rig(8 * MiB, bad_at({{3 * MiB, 5 * MiB}}));
  auto asked = std::make_shared<int>(0);
  // Of the 30 calls answered no, 8 go to the copy and 22 are left for the retry, so the stop falls
  // in the middle of the work on the failing stretch.
  rig.env.cancelled = [asked] { return ++*asked > 30; };  // the copy asks 8 times, the retry before each read
  rig.env.wall_ms = [] { return uint64_t{1'700'000'000'000}; };
  auto m = rig.run();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "acquisition cancelled");
  EXPECT_EQ(m.error().code(), ErrorCode::Cancelled);
  // More than 8 questions shows that the run got past the copy; otherwise this would only repeat
  // the previous test.
  EXPECT_GT(*asked, 8);
  const auto image = read_file(rig.case_dir() / "2024_17_1700000000000 (incomplete).img");
  ASSERT_EQ(image.size(), 8 * MiB);
  // Before the stretch all of it; past it the source's bytes where they were
  // read, zeros where the copy had skipped ahead.
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 3 * MiB, rig.data.begin()));
  size_t read_after = 0;
  for (uint64_t at = 3 * MiB; at < 8 * MiB; at += 512) {
    // The source is pseudo-random, so a sector of zeros can be told from one that was copied.
    const bool same = std::memcmp(image.data() + at, rig.data.data() + at, 512) == 0;
    const bool zero = std::all_of(image.begin() + static_cast<ptrdiff_t>(at), image.begin() + static_cast<ptrdiff_t>(at + 512),
                                  [](uint8_t b) { return b == 0; });
    EXPECT_TRUE(same || zero) << at;
    // Counts the sectors past the failing stretch that match the source. At least one must, to
    // show that the copy went on beyond the errors and that its data was kept.
    read_after += same && at >= 5 * MiB;
  }
  EXPECT_GT(read_after, 0u);
  EXPECT_EQ(actions_of(rig.case_dir() / "audit.log"), (std::vector<std::string>{"acquire.start", "acquire.cancelled"}));
  EXPECT_FALSE(std::filesystem::exists(rig.case_dir() / "2024_17_1700000000000.img"));
}

TEST(Acquisition, RefusesWhatCannotBeImagedWhole) {
  struct Case {
    std::string name;
    VolumeSource src;
    CaseInfo c;
    std::string want_prefix;
    ErrorCode code = ErrorCode::Failed;
  };
  // The device has 2 MiB, so offset 1 MiB plus length 2 MiB passes its end. In the overflow row,
  // UINT64_MAX - 10 + 100 wraps round to 89, which a check on the plain sum would accept as inside
  // the device. The blank examiner is not empty: it holds a space, a tab and three non-ASCII
  // bytes, and must still be refused.
  const std::vector<Case> cases = {
      {"size unknown", {"/dev/fake", 0, 0, false}, kCase, "source_length_unknown", ErrorCode::SourceLengthUnknown},
      {"range passes the device's end", {"/dev/fake", MiB, 2 * MiB, false}, kCase,
       "the source range (offset 1048576, length 2097152) passes the end of /dev/fake (2097152 bytes)"},
      {"range overflows", {"/dev/fake", UINT64_MAX - 10, 100, false}, kCase, "the source range"},
      {"device cannot be opened", {"/dev/other", 0, MiB, false}, kCase, "platform error: open(/dev/other) failed"},
      {"blank examiner", {"/dev/fake", 0, MiB, false}, {"1", " \t\xe3\x80\x80", "w", ""}, "examiner_required",
       ErrorCode::ExaminerRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(2 * MiB);
    auto m = run_acquisition(rig.env, rig.dir.path(), c.c, c.src);
    ASSERT_FALSE(m);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The full message is not fixed for the overflow row.
    EXPECT_EQ(m.error().text().rfind(c.want_prefix, 0), 0u) << m.error();
    EXPECT_EQ(m.error().code(), c.code);
    // Nothing was recorded: the log exists and is empty.
    const auto log = rig.dir.path() / case_folder_name(c.c.case_number) / "audit.log";
    EXPECT_TRUE(actions_of(log).empty());
  }
}

// Image files whose writes, flush or manifest fail as told.
class FaultyFiles final : public ImageFiles {
 public:
  // Number of image bytes accepted before writes fail with ENOSPC. The default never runs out.
  uint64_t full_after = UINT64_MAX;
  bool flush_fails = false;
  bool manifest_fails = false;
  std::function<void(const std::filesystem::path&)> before_read_back;  // e.g. alters the image on disk

  IoResult<void> create_folders(const std::filesystem::path& d) override {
    return system_image_files().create_folders(d);
  }
  IoResult<std::unique_ptr<ImageWriter>> create_new(const std::filesystem::path& p) override {
    // The real file is created first, so a name that is already taken fails with the system's own
    // error and no wrapper is made.
    KD_TRY_ASSIGN(auto inner, system_image_files().create_new(p));
    return std::unique_ptr<ImageWriter>(std::make_unique<Writer>(std::move(inner), *this));
  }
  IoResult<ReadBack> read_back(const std::filesystem::path& p) override {
    if (before_read_back) before_read_back(p);
    return system_image_files().read_back(p);
  }
  // The real read-back behind the copy; before_read_back runs once the
  // image is closed, before the read-back finishes.
  std::unique_ptr<ImageFollower> follow(const std::filesystem::path& p) override {
    return std::make_unique<Follower>(system_image_files().follow(p), *this, p);
  }
  IoResult<void> replace_file(const std::filesystem::path& p, std::string_view d) override {
    // Fails before the real layer is reached, so no manifest appears on disk, not even a partial
    // one.
    if (manifest_fails) return unexpected(IoError::from_errno(EIO));
    return system_image_files().replace_file(p, d);
  }

 private:
  struct Writer final : ImageWriter {
    Writer(std::unique_ptr<ImageWriter> w, FaultyFiles& f) : inner(std::move(w)), files(f) {}
    IoResult<void> write(std::span<const uint8_t> d) override {
      // Taking the smaller value first keeps the subtraction from wrapping. With full_after at 1.5
      // MiB and 1 MiB written, room is 512 KiB.
      const uint64_t room = files.full_after - std::min(files.full_after, written);
      if (d.size() > room) {
        // The part that still fits is written before the error, as on a disk that fills up, so the
        // image left behind ends in the middle of a chunk.
        KD_TRY(inner->write(d.first(static_cast<size_t>(room))));
        written += room;
        return unexpected(IoError::from_errno(ENOSPC));
      }
      written += d.size();
      return inner->write(d);
    }
    IoResult<void> flush() override {
      if (files.flush_fails) return unexpected(IoError::from_errno(EIO));
      return inner->flush();
    }
    IoResult<void> close() override { return inner->close(); }
    std::unique_ptr<ImageWriter> inner;
    FaultyFiles& files;
    uint64_t written = 0;
  };
  struct Follower final : ImageFollower {
    Follower(std::unique_ptr<ImageFollower> f, FaultyFiles& fs, std::filesystem::path p)
        : inner(std::move(f)), files(fs), path(std::move(p)) {}
    void written(uint64_t n) override { inner->written(n); }
    IoResult<ReadBack> finish() override {
      if (files.before_read_back) files.before_read_back(path);
      return inner->finish();
    }
    std::unique_ptr<ImageFollower> inner;
    FaultyFiles& files;
    std::filesystem::path path;
  };
};

// Maps file name to full contents, to compare a folder before and after a run. It does not go into
// subfolders and expects plain files only, as it takes the size of each entry.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& f : std::filesystem::directory_iterator(dir)) out[f.path().filename().string()] = text_of(f.path());
  return out;
}

TEST(Acquisition, DestinationFaultsChangeNothingThatWasThere) {
  struct Case {
    std::string name;
    std::function<void(FaultyFiles&)> arm;
    std::string want_error;
    std::vector<std::string> want_new_actions;
    bool existing_image = false;
    ErrorCode code = ErrorCode::IoFailed;
  };
  // Each failure is recorded, with its reason and where the image was left.
  const std::vector<Case> cases = {
      {"disk full after 1.5 MiB", [](FaultyFiles& f) { f.full_after = MiB + MiB / 2; },
       "cannot write the image {image}: No space left on device (os error 28)", {"acquire.start", "acquire.failed"},
       false, ErrorCode::OutOfSpace},
      {"flush fails", [](FaultyFiles& f) { f.flush_fails = true; },
       "cannot flush the image {image}: Input/output error (os error 5)", {"acquire.start", "acquire.failed"}},
      {"manifest cannot be written", [](FaultyFiles& f) { f.manifest_fails = true; },
       "cannot write the manifest {image}.manifest.json: Input/output error (os error 5)",
       {"acquire.start", "acquire.verify", "acquire.failed"}},
      {"image name exists", [](FaultyFiles&) {}, "cannot create the image file {image}: File exists (os error 17)",
       {"acquire.start", "acquire.failed"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(3 * MiB);
    ASSERT_TRUE(rig.run());  // an earlier acquisition of the case
    const auto before = snapshot(rig.case_dir());
    const size_t entries_before = actions_of(rig.case_dir() / "audit.log").size();

    FaultyFiles files;
    c.arm(files);
    // Set only after the first run, so the earlier acquisition is made with working files and
    // gives a sound state to compare against.
    rig.env.files = &files;
    rig.env.wall_ms = [] { return uint64_t{1'800'000'000'000}; };
    const auto image = rig.case_dir() / "2024_17_1800000000000.img";
    // Written after the snapshot was taken, so it is the one extra file in this row, where the
    // others have the incomplete image.
    if (c.existing_image) write_file(image, std::string("precious"));
    auto m = rig.run();
    ASSERT_FALSE(m);
    std::string want = c.want_error;
    want.replace(want.find("{image}"), 7, image.string());
    EXPECT_EQ(m.error().text(), want);
    EXPECT_EQ(m.error().code(), c.code);

    const auto after = snapshot(rig.case_dir());
    for (const auto& [name, bytes] : before) {
      if (name == "audit.log") {
        // The old log must be an exact prefix of the new one: entries may be added at the end, but
        // none rewritten.
        EXPECT_EQ(after.at(name).rfind(bytes, 0), 0u) << "the log was changed, not appended to";
      } else {
        EXPECT_EQ(after.at(name), bytes) << name;
      }
    }
    const auto incomplete = rig.case_dir() / "2024_17_1800000000000 (incomplete).img";
    if (c.existing_image) {
      EXPECT_EQ(text_of(image), "precious");  // not ours: neither renamed nor touched
      EXPECT_FALSE(std::filesystem::exists(incomplete));
    } else {
      EXPECT_FALSE(std::filesystem::exists(image));
      EXPECT_TRUE(std::filesystem::exists(incomplete));
      EXPECT_FALSE(std::filesystem::exists(manifest_path_for(image)));
      EXPECT_FALSE(std::filesystem::exists(manifest_path_for(incomplete)));
    }
    // Exactly one new file: the incomplete image, or the one placed here before the run.
    EXPECT_EQ(after.size(), before.size() + 1);
    auto check = verify_audit_log(rig.case_dir() / "audit.log");
    ASSERT_TRUE(check && !check->broken);
    // When the run did not create the image, the log must say none rather than point at someone
    // else's file.
    EXPECT_EQ(check->entries.back().detail,
              "reason=" + want + " image=" + (c.existing_image ? std::string("none") : incomplete.string()));
    auto actions = actions_of(rig.case_dir() / "audit.log");
    ASSERT_EQ(actions.size(), entries_before + c.want_new_actions.size());
    // Skips the entries of the earlier acquisition and compares only those the failed run added.
    EXPECT_EQ(std::vector<std::string>(actions.begin() + static_cast<ptrdiff_t>(entries_before), actions.end()),
              c.want_new_actions);
  }
}

// The case folder is swapped for a link while the run is under way: the run
// stops before writing through it, and its record stays in the folder it began in.
TEST(Acquisition, ACaseFolderSwappedForALinkStopsTheRun) {
  Rig rig(2 * MiB);
  const auto moved = rig.dir.path() / "moved";
  const auto elsewhere = rig.dir.path() / "elsewhere";
  // Swapped when the last chunk is written, before the read-back.
  struct Swapper final : EventSink {
    std::function<void()> swap;
    void emit(std::string_view, std::string payload) override {
      // The value is the full 2 MiB, so this fires when the copy reports its total. The swap can
      // work only once, as a second call would find the folder moved already in place.
      if (payload.find("\"done\":2097152") != std::string::npos) swap();
    }
  } swapper;
  swapper.swap = [&] {
    // Files that are open keep referring to the renamed folder, while the case path now leads
    // through the link to elsewhere.
    std::filesystem::rename(rig.case_dir(), moved);
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, rig.case_dir());
  };
  rig.env.events = &swapper;
  rig.env.wall_ms = [] { return uint64_t{1'700'000'000'000}; };
  auto m = rig.run();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "the case folder " + rig.case_dir().string() + " was replaced while in use; nothing more is written");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(actions_of(moved / "audit.log"), (std::vector<std::string>{"acquire.start", "acquire.failed"}));
  // The image was renamed to its incomplete name inside the moved folder. Renaming by the case
  // path would have gone through the link and missed it.
  EXPECT_TRUE(std::filesystem::exists(moved / "2024_17_1700000000000 (incomplete).img"));
  EXPECT_FALSE(std::filesystem::exists(moved / "2024_17_1700000000000.img"));
}

// The image changes on disk between its flush and the read-back: the run
// completes but nothing says "verified".
TEST(Acquisition, AnImageChangedOnDiskIsNotVerified) {
  struct Case {
    std::string name;
    std::function<void(int fd)> change;
    uint64_t want_len;
  };
  constexpr uint64_t size = 2 * MiB + 512;
  // The changed lengths matter as much as the flipped byte: the read-back has to go to the real
  // end of the file. If it stopped at the expected length, the added byte would go unseen.
  const std::vector<Case> cases = {
      {"one byte flipped", [](int fd) {
         uint8_t b = 0;
         ASSERT_EQ(::pread(fd, &b, 1, MiB + 7), 1);
         b ^= 0x01;
         ASSERT_EQ(::pwrite(fd, &b, 1, MiB + 7), 1);
       }, size},
      {"cut short by one byte", [](int fd) { ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - 1)), 0); }, size - 1},
      {"one byte added", [](int fd) { ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(size)), 1); }, size + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(size);
    FaultyFiles files;
    // An ASSERT that fails in here returns from this callback only, so the run still goes on and
    // the checks below report as well.
    files.before_read_back = [&](const std::filesystem::path& p) {
      const int fd = ::open(p.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      c.change(fd);
      ASSERT_EQ(::fsync(fd), 0);
      ::close(fd);
    };
    rig.env.files = &files;
    auto m = rig.run();
    // A mismatch is a result and not an error: the run succeeds, and the manifest and log carry
    // the finding.
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->verified);
    EXPECT_EQ(m->sha256, to_hex(sha256(rig.data)));  // the hash taken while writing
    EXPECT_EQ(m->image_len, c.want_len);
    EXPECT_EQ(text_of(manifest_path_for(m->image_path)), manifest_file_text(*m));
    auto check = verify_audit_log(rig.case_dir() / "audit.log");
    ASSERT_TRUE(check && !check->broken);
    ASSERT_EQ(check->entries.size(), 4u);
    // The verify entry holds the hash and length of the file as found on disk, the final entry the
    // hash taken while writing. Both stay in the log, so the difference can be seen later.
    EXPECT_EQ(check->entries[1].detail, "sha256=" + sha256_file_hex(m->image_path) + " length=" +
                                            std::to_string(c.want_len) + " result=MISMATCH");
    EXPECT_EQ(check->entries[3].detail, "sha256=" + m->sha256 + " verified=false");
  }
}

// Hashing an image again: a changed image byte or a forged manifest hash is
// found, recorded in the case log, and the report stops saying "Verified".
TEST(Acquisition, HashingAgainFindsAChangedImageOrAForgedManifest) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& image, const std::filesystem::path& manifest)> forge;
    // The new hash is compared separately with the manifest and with the log. A changed image
    // fails both; an edited manifest fails only its own, and this tells the two apart.
    bool manifest_match, log_match;
  };
  auto flip_byte = [](const std::filesystem::path& image, const std::filesystem::path&) {
    const int fd = ::open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, 4097), 1);
    b ^= 0x80;
    ASSERT_EQ(::pwrite(fd, &b, 1, 4097), 1);
    ::close(fd);
  };
  auto forge_hash = [](const std::filesystem::path&, const std::filesystem::path& manifest) {
    std::string text = text_of(manifest);
    // The key, colon, space and opening quote make 11 characters, so at is the position of the
    // first hash digit.
    const auto at = text.find("\"sha256\": \"") + 11;
    // Replaces 64 digits by 64 others that are valid hex, so the manifest keeps its length and
    // form and differs only in the value.
    text.replace(at, 64, std::string(64, 'e'));
    write_file(manifest, text);
  };
  const std::vector<Case> cases = {
      {"untouched", [](const auto&, const auto&) {}, true, true},
      {"one image byte changed", flip_byte, false, false},
      {"manifest hash edited", forge_hash, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(3 * MiB + 512);
    auto m = rig.run();
    ASSERT_TRUE(m) << m.error();
    const auto manifest = manifest_path_for(m->image_path);
    c.forge(m->image_path, manifest);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    auto r = rehash_image(manifest, [&](uint64_t done, uint64_t total) { seen.push_back({done, total}); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->image_path, m->image_path);
    EXPECT_EQ(r->sha256, sha256_file_hex(m->image_path));
    EXPECT_EQ(r->length, 3 * MiB + 512);
    EXPECT_EQ(r->manifest_match, c.manifest_match);
    EXPECT_EQ(r->log_match, c.log_match);
    // The logged hash stays the one from the acquisition in all three rows, as neither forgery
    // touches the log.
    EXPECT_EQ(r->log_sha256, m->sha256);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (std::pair<uint64_t, uint64_t>{3 * MiB + 512, 3 * MiB + 512}));

    auto check = verify_audit_log(rig.case_dir() / "audit.log");
    ASSERT_TRUE(check && !check->broken);
    // The result names the log entry that the rehash itself added, so it must be the last one.
    EXPECT_EQ(check->entries.back().seq, r->entry);
    EXPECT_EQ(check->entries.back().action, "image.rehash");
    EXPECT_EQ(check->entries.back().detail,
              "sha256=" + r->sha256 + " length=3146240 manifest=" + (c.manifest_match ? "match" : "MISMATCH") +
                  " log=" + (c.log_match ? "match" : "MISMATCH") + " image=" + m->image_path);

    auto report = write_acquisition_report(manifest);
    ASSERT_TRUE(report) << report.error();
    const std::string page = text_of(*report);
    // The mark must be missing as soon as either comparison fails. The edited manifest shows why
    // both count: there the log still matches.
    EXPECT_EQ(page.find("<span class=\"ok\">Verified") != std::string::npos, c.manifest_match && c.log_match) << c.name;
  }
  // No manifest name, no rehash.
  Rig rig(MiB);
  EXPECT_FALSE(rehash_image(rig.dir.path() / "x.json", nullptr));
}

// Replacement works by character, not byte: the two bytes after caf become one underscore, and the
// slash, two dots and slash four more, five in all. Dots are replaced too, so a case number cannot
// lead out of the parent folder. Different numbers can share a folder, since both a slash and a
// space become an underscore.
TEST(Acquisition, CaseFolderNames) {
  EXPECT_EQ(case_folder_name("2024/17"), "2024_17");
  EXPECT_EQ(case_folder_name(""), "case");
  EXPECT_EQ(case_folder_name(" a-B9 "), "_a-B9_");
  EXPECT_EQ(case_folder_name("caf\xc3\xa9/../x"), "caf_____x");
  EXPECT_EQ(case_folder_name(".."), "__");
}

}  // namespace
}  // namespace kd::forensics
