// A deep scan of a disk with unreadable sectors, through a read-only loop
// device over the tests' FUSE fault file: the carve reads round scattered
// bad sectors and a dead region, finds every photo they leave whole (past
// the dead region too), and Finished says how many bytes could not be read.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/carve_fixtures.h"
#include "testing/faulty_fuse.h"
#include "testing/loop_device.h"
#include "testing/scan_test_support.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using carve_test::Bytes;

TEST(DeepScanUnreadable, CarvesRoundBadSectorsAndADeadRegion) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("mkfs.fat");
  KD_REQUIRE_TOOL("cjpeg");
  testing::TempDir dir;
  const std::string d = testing::shell_quote(dir.path().string());
  constexpr uint64_t kMiB = 1024 * 1024;
  constexpr uint64_t kSize = 64 * kMiB;
  const auto made = testing::run_command("mkfs.fat -F 16 -C " + d + "/vol.img " + std::to_string(kSize / 1024), 60);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  std::vector<Bytes> photos;
  for (int k = 0; k < 4; ++k) {
    const std::string ppm = "p" + std::to_string(k) + ".ppm";
    testing::write_file(dir / ppm, carve_test::make_ppm(160 + 40 * k, 120 + 16 * k, 50 + static_cast<uint64_t>(k)));
    const auto c = testing::run_command("cd " + d + " && cjpeg -quality 85 " + ppm + " > p.jpg", 60);
    ASSERT_EQ(c.exit_code, 0) << c.output;
    photos.push_back(testing::read_file(dir / "p.jpg"));
    ASSERT_LT(photos.back().size(), 64u * 1024);
  }
  // A photo every 64 KiB of the data area past the first 4 MiB, in no file.
  Bytes volume = testing::read_file(dir / "vol.img");
  ASSERT_EQ(volume.size(), kSize);
  std::map<uint64_t, uint64_t> placed;  // offset -> size
  for (uint64_t at = 4 * kMiB, k = 0; at < kSize; at += 64 * 1024, ++k) {
    const Bytes& p = photos[k % photos.size()];
    std::copy(p.begin(), p.end(), volume.begin() + static_cast<ptrdiff_t>(at));
    placed[at] = p.size();
  }
  testing::write_file(dir / "vol.img", volume);

  // 200 scattered bad sectors and a dead region of 4 MiB.
  std::vector<testing::ByteRange> bad;
  uint64_t x = 12345;
  for (int k = 0; k < 200; ++k) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    bad.push_back({4 * kMiB + (x >> 20) % ((kSize - 4 * kMiB) / 512) * 512, 512});
  }
  bad.push_back({30 * kMiB, 4 * kMiB});
  auto is_bad = [&](uint64_t sector) {
    for (const auto& r : bad) {
      if (r.offset <= sector && sector < r.offset + r.length) return true;
    }
    return false;
  };
  uint64_t bad_bytes = 0;
  for (uint64_t s = 0; s < kSize; s += 512) bad_bytes += is_bad(s) ? 512 : 0;

  testing::FaultyFuse faulty(dir / "vol.img", bad, dir / "fuse");
  if (!faulty.ok()) GTEST_SKIP() << faulty.error();
  testing::LoopDevice loop(faulty.file(), false);
  ASSERT_TRUE(loop.ok()) << loop.error();
  RecordingEventSink sink;
  const auto r = testing::run_scan_on_thread(sink, VolumeSource{loop.node(), 0, kSize, false}, true, make_cancel_flag());
  ASSERT_TRUE(r) << r.error();
  const testing::DecodedScan scan = testing::decode_scan(sink);

  std::map<uint64_t, uint64_t> carved;
  for (const Json& e : scan.entries) {
    if (e["source"] == "Carved") carved[e["record_number"].get<uint64_t>()] = e["size"].get<uint64_t>();
  }
  size_t whole = 0, past_dead = 0;
  for (const auto& [at, size] : placed) {
    bool touched = false;
    for (uint64_t s = at / 512 * 512; s < at + size; s += 512) touched = touched || is_bad(s);
    if (touched) continue;
    ++whole;
    past_dead += at >= 34 * kMiB;
    EXPECT_EQ(carved[at], size) << "photo at " << at;
  }
  EXPECT_GT(whole, placed.size() / 2);
  EXPECT_GT(past_dead, 150u);
  ASSERT_FALSE(scan.events.empty());
  const Json& finished = scan.events.back();
  ASSERT_EQ(finished["type"], "Finished");
  EXPECT_EQ(finished["data"]["entries_found"], scan.entries.size());
  EXPECT_EQ(finished["data"]["unreadable_bytes"], bad_bytes);
}

}  // namespace
}  // namespace kd
