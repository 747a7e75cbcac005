#include "carve/windowed_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "device/device_reader.h"
#include "testing/memory_device.h"
#include "testing/test_support.h"

namespace kd {
namespace {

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
  auto dev = std::make_unique<testing::MemoryDevice>(testing::pseudo_random_bytes(100'000, 2));
  testing::MemoryDevice* d = dev.get();
  CachedDeviceReader reader(std::move(dev), 100'000, 0);
  // The bound is larger than the data: bytes past the data's end are not available.
  WindowedReader w(reader, 150'000);
  EXPECT_FALSE(w.read_exact_at(99'000, 2'000));
  EXPECT_TRUE(w.read_exact_at(99'000, 1'000));

  auto dev2 = std::make_unique<testing::MemoryDevice>(testing::pseudo_random_bytes(100'000, 2));
  d = dev2.get();
  CachedDeviceReader reader2(std::move(dev2), 100'000, 0);
  WindowedReader w2(reader2, 100'000);
  ASSERT_TRUE(w2.read_exact_at(0, 16));
  d->fail_all = true;
  EXPECT_FALSE(w2.read_exact_at(80'000, 16));  // outside the window and the cache
  d->fail_all = false;
  // After the failure the window is empty: an offset of the old window reads again.
  EXPECT_EQ(w2.window_length(), 0u);
  EXPECT_TRUE(w2.read_exact_at(16, 16));
  EXPECT_EQ(w2.window_start(), 16u);
}

}  // namespace
}  // namespace kd
