// The index read-ahead over a real file: what it serves must be the file's
// bytes, whatever the order its threads finish in, the buffers it may hold
// or the ranges dropped; anything it cannot serve goes to the fallback.
#include "ntfs_scan/index_read_ahead.h"

#include <gtest/gtest.h>

#include "device/device_reader.h"
#include "device/uncached_reads.h"
#include "testing/test_support.h"

namespace kd {
namespace {

struct PatternFile {
  testing::TempDir dir;
  std::filesystem::path path = dir / "pattern.bin";
  std::vector<uint8_t> bytes;
  explicit PatternFile(size_t size) : bytes(size) {
    uint32_t x = 1;
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
    testing::write_file(path, bytes);
  }
  CachedDeviceReader open() const {
    auto r = open_device_reader(path.string(), bytes.size(), 0);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

TEST(NtfsIndexReadAhead, ServesTheBytesOfItsRangesOnly) {
  const PatternFile file(8 << 20);
  CachedDeviceReader reader = file.open();
  IndexReadAhead ahead(reader, 3, 4);
  const std::vector<IndexReadAhead::Range> first = {{4096, 8192}, {1 << 20, 65536}};
  const std::vector<IndexReadAhead::Range> second = {{2 << 20, 4096}, {(8 << 20) - 4096, 16384}};  // past the end
  ahead.add(10, first);
  ahead.add(12, second);
  ahead.wait_until_idle();
  EXPECT_EQ(ahead.bytes_read(), 8192u + 65536 + 4096);
  std::vector<uint8_t> out(4096);
  const auto same = [&](uint64_t at) { return std::equal(out.begin(), out.end(), file.bytes.begin() + at); };
  ASSERT_TRUE(ahead.copy(4096 + 4096, out));  // inside the first range
  EXPECT_TRUE(same(8192));
  EXPECT_FALSE(ahead.copy(4096 + 8192 - 100, out));  // runs past its end
  EXPECT_FALSE(ahead.copy(0, out));                   // before every range
  EXPECT_FALSE(ahead.copy((8 << 20) - 4096, out));    // its range could not be read whole
  ASSERT_TRUE(ahead.copy(2 << 20, out));
  EXPECT_TRUE(same(2 << 20));
  // Past directory 10 its ranges are dropped; directory 12's stay.
  ahead.release_below(11);
  EXPECT_FALSE(ahead.copy(1 << 20, out));
  EXPECT_TRUE(ahead.copy(2 << 20, out));
  EXPECT_EQ(ahead.served(), 3u);
}

TEST(NtfsIndexReadAhead, StreamGivesTheFileWhateverWasReadAhead) {
  const PatternFile file(16 << 20);
  CachedDeviceReader reader = file.open();
  UncachedReads direct(reader);
  // Many small directories and a few threads with room for two pieces:
  // the reader is often ahead of the threads and reads for itself.
  for (const size_t buffers : {size_t{1}, size_t{2}, IndexReadAhead::kMaxBuffers}) {
    IndexReadAhead ahead(reader, IndexReadAhead::kThreads, buffers);
    std::vector<std::pair<uint64_t, IndexReadAhead::Range>> all;
    for (uint64_t d = 0; d < 200; ++d) {
      const IndexReadAhead::Range r{(d * 77 % 199) * 65536, 4096 * (1 + d % 16)};
      all.push_back({d, r});
      ahead.add(d, std::span(&r, 1));
    }
    IndexReadAhead::Stream stream(ahead, direct);
    std::vector<uint8_t> out;
    for (const auto& [d, r] : all) {
      ahead.release_below(d);
      out.assign(static_cast<size_t>(r.length), 0);
      ASSERT_TRUE(stream.read_exact_at(r.offset, out).has_value());
      ASSERT_TRUE(std::equal(out.begin(), out.end(), file.bytes.begin() + static_cast<ptrdiff_t>(r.offset)))
          << "directory " << d << " with " << buffers << " buffers";
      // A read across a range's end comes from the fallback, whole.
      out.assign(8192, 0);
      ASSERT_TRUE(stream.read_exact_at(r.offset + r.length - 4096, out).has_value());
      ASSERT_TRUE(std::equal(out.begin(), out.end(),
                             file.bytes.begin() + static_cast<ptrdiff_t>(r.offset + r.length - 4096)));
    }
    EXPECT_GT(ahead.served(), 0u) << buffers << " buffers";
  }
}

}  // namespace
}  // namespace kd
