/*
 * Checks the score arithmetic, the bitmap share and the time and path helpers on hand-made values,
 * without a disk image. walk_with_runs wraps raw run list bytes in an attribute, which the
 * fraction test then measures against a small bitmap. The path test fills the name cache itself,
 * so that no record has to be read.
 */
#include "ntfs_scan/recoverability.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ntfs/layout.h"
#include "ntfs_scan/mft_pass.h"

namespace kd {
namespace {

TEST(Recoverability, ScoreArithmetic) {
  struct Case {
    uint8_t base;
    std::optional<double> fraction;
    uint8_t want;
  };
  // 0.375 takes off 22.5, and 52.5 rounds up to 53. Fractions of 2.0 and -1.0 act as 1 and 0, and
  // NaN leaves the base alone.
  const Case cases[] = {
      {75, 0.5, 45},   {75, 0.125, 68}, {75, 1.0, 15},         {75, std::nullopt, 75},
      {75, 0.375, 53}, {75, 2.0, 15},   {75, -1.0, 75},        {75, std::nan(""), 75},
      {70, std::nullopt, 70}, {25, 1.0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(score_recoverability(c.base, c.fraction), c.want)
        << int(c.base) << " " << (c.fraction ? *c.fraction : -9);
  }
  EXPECT_EQ(apply_trim_penalty(70), 55);
  EXPECT_EQ(apply_trim_penalty(25), 10);
  EXPECT_EQ(apply_trim_penalty(15), 0);
  EXPECT_EQ(apply_trim_penalty(3), 0);
}

// An unnamed $DATA attribute with the given run list bytes.
ntfs::AttributeWalk walk_with_runs(std::vector<uint8_t> runs, bool via_list = false) {
  ntfs::Attribute a;
  a.type = ntfs::kAttrData;
  a.non_resident = true;
  a.runs_offset = 64;
  // Zeros fill the header's place, so the run list begins exactly at runs_offset.
  a.bytes.assign(64, 0);
  a.bytes.insert(a.bytes.end(), runs.begin(), runs.end());
  a.via_attribute_list = via_list;
  ntfs::AttributeWalk w;
  w.attributes.push_back(std::move(a));
  return w;
}

TEST(Recoverability, OverwrittenFractionFromTheBitmap) {
  NtfsScanContext ctx;
  ctx.cluster_size = 4096;
  ctx.cluster_count = 64;
  // Six bytes cover clusters 0 to 47 while the volume has 64, which leaves 48 to 63 inside the
  // volume but past the bitmap.
  ctx.bitmap = {0x00, 0x07, 0x00, 0x00, 0xFF, 0xFF};  // clusters 8-10 and 32-47 in use
  struct Case {
    const char* what;
    ntfs::AttributeWalk walk;
    std::optional<double> want;
  };
  ntfs::AttributeWalk resident;
  resident.attributes.push_back(ntfs::Attribute{});
  resident.attributes[0].type = ntfs::kAttrData;
  // In a run's first byte the low digit is the size of the length field and the high digit that of
  // the offset field. So 11 08 08 is 8 clusters from cluster 8, of which 8, 9 and 10 are in use,
  // and 01 10 is 16 sparse clusters with no offset. 11 10 2C covers clusters 44 to 59 and leaves
  // the bitmap at 48; 11 02 40 starts at cluster 64, the first past the volume. 11 00 08 has a
  // length of zero.
  Case cases[] = {
      {"3 of 8 clusters in use", walk_with_runs({0x11, 0x08, 0x08}), 3.0 / 8},
      {"all in use", walk_with_runs({0x11, 0x10, 0x20}), 1.0},
      {"sparse runs passed over", walk_with_runs({0x01, 0x10, 0x11, 0x08, 0x08}), 3.0 / 8},
      {"only sparse runs", walk_with_runs({0x01, 0x10}), std::nullopt},
      {"a cluster past the bitmap", walk_with_runs({0x11, 0x10, 0x2C}), std::nullopt},
      {"a cluster past the volume", walk_with_runs({0x11, 0x02, 0x40}), std::nullopt},
      {"runs kept in an attribute list", walk_with_runs({0x11, 0x08, 0x08}, true), std::nullopt},
      {"undecodable runs", walk_with_runs({0x11, 0x00, 0x08}), std::nullopt},
      {"resident data", resident, std::nullopt},
      {"no data stream", ntfs::AttributeWalk{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(overwritten_fraction(ctx, c.walk), c.want);
  }
  // Longer bitmaps than the volume do not extend it.
  ctx.bitmap.resize(64, 0xFF);
  // The bitmap now has a bit for cluster 64, so it is cluster_count alone that refuses it.
  EXPECT_EQ(overwritten_fraction(ctx, walk_with_runs({0x11, 0x02, 0x40})), std::nullopt);
}

TEST(NtfsScan, TimesAndPaths) {
  EXPECT_EQ(ntfs_time_to_unix(0), -11'644'473'600);
  EXPECT_EQ(ntfs_time_to_unix(116'444'736'000'000'000ull), 0);
  // NTFS counts 100 ns ticks from 1601; this is 1.9999999 seconds past the Unix epoch, and the
  // fraction is dropped.
  EXPECT_EQ(ntfs_time_to_unix(116'444'736'019'999'999ull), 1);

  NtfsScanContext ctx;  // every lookup below is answered by the cache
  ctx.name_cache[40] = NtfsNameCacheEntry{"Ann", 41};
  ctx.name_cache[41] = NtfsNameCacheEntry{"Users", ntfs::kRecordRoot};
  ctx.name_cache[50] = std::nullopt;
  // Its own parent: the path must name the folder once and stop.
  ctx.name_cache[60] = NtfsNameCacheEntry{"loop", 60};
  // A chain of 100 folders, each the parent of the one before, longer than the path builder
  // follows.
  for (uint64_t r = 100; r < 200; ++r) ctx.name_cache[r] = NtfsNameCacheEntry{"d" + std::to_string(r), r + 1};
  MemoryReader none({});
  EXPECT_EQ(build_ntfs_path(ctx, none, "notes.txt", 40), "\\Users\\Ann\\notes.txt");
  EXPECT_EQ(build_ntfs_path(ctx, none, "top.txt", ntfs::kRecordRoot), "\\top.txt");
  EXPECT_EQ(build_ntfs_path(ctx, none, "lost.txt", 50), "\\<unknown>\\lost.txt");
  EXPECT_EQ(build_ntfs_path(ctx, none, "x", 60), "\\loop\\x");
  std::string deep = build_ntfs_path(ctx, none, "f", 100);
  // 64 folders, d100 to d163, and the file name each bring one backslash.
  EXPECT_EQ(std::count(deep.begin(), deep.end(), '\\'), 65);
  EXPECT_EQ(deep.rfind("\\d163\\", 0), 0u);  // the 64 innermost folders, no marker
}

}  // namespace
}  // namespace kd
