// Reading ahead: every file's ranges are hinted by the time it is copied,
// never more than the window ahead, many small neighbours in one hint; a
// large file's start only; the data guesses a few files ahead.
#include <gtest/gtest.h>

#include <algorithm>

#include "recovery/read_ahead_plan.h"

namespace kd {
namespace {

using ReadAhead = ReadAheadPlan::ReadAhead;

struct Case {
  const char* what;
  std::vector<RecoverRequest> files;
  std::vector<VolumeRange> at;  // each file's range (Locations)
  ReadAheadPlan::Window window;
};

// Files of the given sizes laid out one after the other from offset 4096,
// gap bytes apart.
Case laid_out(const char* what, std::vector<uint64_t> sizes, uint64_t gap, ReadAheadPlan::Window w) {
  Case c{what, {}, {}, w};
  uint64_t at = 4096;
  for (uint64_t s : sizes) {
    RecoverRequest r;
    r.size = s;
    c.files.push_back(r);
    c.at.push_back({at, s});
    at += s + gap;
  }
  return c;
}

TEST(ReadAheadPlan, HintsCoverEachFileBeforeItIsReadAndStayInTheWindow) {
  const ReadAheadPlan::Window w = ReadAheadPlan::window_for_limit(UINT64_MAX, 0);
  const Case cases[] = {
      laid_out("a thousand small neighbours", std::vector<uint64_t>(1000, 7000), 0, w),
      laid_out("small files a cluster apart", std::vector<uint64_t>(300, 3000), 1096, w),
      laid_out("files far apart", std::vector<uint64_t>(100, 5000), 10 << 20, w),
      laid_out("large files", std::vector<uint64_t>(4, 100 << 20), 0, w),
      laid_out("a tight window", std::vector<uint64_t>(200, 20000), 0, ReadAheadPlan::window_for_limit(1 << 20, 0)),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For each hinted byte range: the file index that was current then.
    std::vector<std::pair<VolumeRange, size_t>> hints;
    size_t current = 0;
    ReadAheadPlan plan(
        c.files, c.window,
        [&](const RecoverRequest& r, ReadAhead what, std::vector<VolumeRange>& out) {
          if (what == ReadAhead::Locations) out.push_back(c.at[static_cast<size_t>(&r - c.files.data())]);
        },
        [&](const VolumeRange& v) { hints.push_back({v, current}); });
    for (current = 0; current < c.files.size(); ++current) {
      plan.before(current);
      // The file about to be copied has its start hinted by now.
      const VolumeRange& f = c.at[current];
      const uint64_t want = std::min(f.length, c.window.bytes);
      const bool covered = std::any_of(hints.begin(), hints.end(), [&](const auto& h) {
        return h.first.offset <= f.offset && f.offset + want <= h.first.offset + h.first.length;
      });
      ASSERT_TRUE(covered) << "file " << current;
    }
    for (const auto& [v, when] : hints) {
      // No hint reaches past the window from the file current when it was given.
      uint64_t ahead = 0;
      size_t files = 0;
      for (size_t j = when; j < c.files.size() && c.at[j].offset < v.offset + v.length; ++j, ++files) {
        if (j > when) ahead += c.files[j].size;
      }
      EXPECT_LE(files, c.window.files + 1);
      EXPECT_LE(ahead, c.window.bytes + c.files[when].size) << "hint at " << v.offset;
      EXPECT_LE(v.length, std::max<uint64_t>(c.window.bytes, c.window.bytes * 2));
    }
    if (std::string(c.what) == "a thousand small neighbours") {
      // Neighbours merge: about one hint per half window of files.
      EXPECT_LE(hints.size(), c.files.size() / (c.window.files / 2) + 2);
    }
    if (std::string(c.what) == "large files") {
      // One hint per file, of the window's size.
      ASSERT_EQ(hints.size(), c.files.size());
      for (const auto& h : hints) EXPECT_EQ(h.first.length, c.window.bytes);
    }
  }
}

TEST(ReadAheadPlan, DataGuessesGoAFewFilesAheadOnly) {
  std::vector<RecoverRequest> files(100);
  for (RecoverRequest& r : files) r.size = 1000;
  const ReadAheadPlan::Window w = ReadAheadPlan::window_for_limit(80 << 20, 8);
  EXPECT_EQ(w.data_files, 8u);
  std::vector<size_t> asked(files.size(), SIZE_MAX);  // the current file when each file's data was asked for
  size_t current = 0;
  ReadAheadPlan plan(
      files, w,
      [&](const RecoverRequest& r, ReadAhead what, std::vector<VolumeRange>& out) {
        const size_t j = static_cast<size_t>(&r - files.data());
        if (what == ReadAhead::Data) {
          EXPECT_EQ(asked[j], SIZE_MAX) << "asked twice: " << j;
          asked[j] = current;
          out.push_back({1'000'000 - j * 4096, 1000});  // descending: never merged
        }
      },
      [](const VolumeRange&) {});
  for (current = 0; current < files.size(); ++current) plan.before(current);
  for (size_t j = 0; j < files.size(); ++j) {
    ASSERT_NE(asked[j], SIZE_MAX) << j;
    EXPECT_LE(asked[j], j) << j;
    EXPECT_LE(j - asked[j], w.data_files) << j;
  }
}

TEST(ReadAheadPlan, WindowFollowsTheReadRateLimit) {
  EXPECT_EQ(ReadAheadPlan::window_for_limit(80ull << 20, 0).bytes, 8ull << 20);
  EXPECT_EQ(ReadAheadPlan::window_for_limit(UINT64_MAX, 0).bytes, 8ull << 20);
  EXPECT_EQ(ReadAheadPlan::window_for_limit(1ull << 20, 0).bytes, 256u * 1024);
  EXPECT_EQ(ReadAheadPlan::window_for_limit(20ull << 20, 0).bytes, 2ull << 20);
  EXPECT_EQ(ReadAheadPlan::window_for_limit(20ull << 20, 0).files, 64u);
}

}  // namespace
}  // namespace kd
