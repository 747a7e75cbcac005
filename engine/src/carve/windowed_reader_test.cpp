#include "carve/windowed_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "device/device_reader.h"
#include "testing/test_support.h"

namespace kd {
namespace {

// A block device over bytes that counts reads and can fail on demand.
class FlakyDevice final : public platform::BlockDevice {
 public:
  explicit FlakyDevice(std::vector<uint8_t> d) : data_(std::move(d)) {}
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    ++reads;
    if (fail) return unexpected(IoError::from_errno(5));
    if (offset >= data_.size()) return size_t{0};
    const size_t n = std::min<size_t>(buf.size(), data_.size() - offset);
    std::memcpy(buf.data(), data_.data() + offset, n);
    return n;
  }
  IoResult<uint64_t> size() override { return static_cast<uint64_t>(data_.size()); }
  uint32_t logical_sector_size() override { return 512; }
  int reads = 0;
  bool fail = false;

 private:
  std::vector<uint8_t> data_;
};

TEST(WindowedReader, BoundsReadAheadAndRefill) {
  const auto data = testing::pseudo_random_bytes(300'000, 1);
  MemoryReader mem(data);
  WindowedReader w(mem, 200'000);
  // Up to the bound exactly, not one byte more; an overflowing range is refused.
  auto edge = w.read_exact_at(199'990, 10);
  ASSERT_TRUE(edge);
  EXPECT_TRUE(std::equal(edge->begin(), edge->end(), data.begin() + 199'990));
  EXPECT_FALSE(w.read_exact_at(199'990, 11));
  EXPECT_FALSE(w.read_exact_at(~0ull - 2, 5));
  EXPECT_EQ(w.read_exact_at(200'000, 0)->size(), 0u);

  // 16 bytes at 0 read 64 KiB ahead; 60,000 is then served from the window.
  auto a = w.read_exact_at(0, 16);
  EXPECT_EQ(w.window_start(), 0u);
  EXPECT_EQ(w.window_length(), 65'536u);
  auto b = w.read_exact_at(60'000, 16);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::equal(b->begin(), b->end(), data.begin() + 60'000));
  EXPECT_EQ(w.window_start(), 0u);
  // A large request reads exactly its length.
  auto big = w.read_exact_at(70'000, 100'000);
  ASSERT_TRUE(big);
  EXPECT_EQ(w.window_length(), 100'000u);
  EXPECT_TRUE(std::equal(big->begin(), big->end(), data.begin() + 70'000));
}

TEST(WindowedReader, ShortSourceAndFailedRefill) {
  auto dev = std::make_unique<FlakyDevice>(testing::pseudo_random_bytes(100'000, 2));
  FlakyDevice* d = dev.get();
  CachedDeviceReader reader(std::move(dev), 100'000, 0);
  // The bound is larger than the data: bytes past the data's end are not available.
  WindowedReader w(reader, 150'000);
  EXPECT_FALSE(w.read_exact_at(99'000, 2'000));
  EXPECT_TRUE(w.read_exact_at(99'000, 1'000));

  auto dev2 = std::make_unique<FlakyDevice>(testing::pseudo_random_bytes(100'000, 2));
  d = dev2.get();
  CachedDeviceReader reader2(std::move(dev2), 100'000, 0);
  WindowedReader w2(reader2, 100'000);
  ASSERT_TRUE(w2.read_exact_at(0, 16));
  d->fail = true;
  EXPECT_FALSE(w2.read_exact_at(80'000, 16));  // outside the window and the cache
  d->fail = false;
  // After the failure the window is empty: an offset of the old window reads again.
  EXPECT_EQ(w2.window_length(), 0u);
  EXPECT_TRUE(w2.read_exact_at(16, 16));
  EXPECT_EQ(w2.window_start(), 16u);
}

}  // namespace
}  // namespace kd
