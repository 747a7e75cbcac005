#include "device/device_reader.h"
#include "device/read_rate_meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <cstring>
#include <map>

#include "testing/test_support.h"

namespace kd {
namespace {

// A device over bytes in memory that counts reads and can fail chosen offsets.
class FakeDevice final : public platform::BlockDevice {
 public:
  explicit FakeDevice(std::vector<uint8_t> data) : data_(std::move(data)) {}
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    ++reads;
    for (uint64_t bad : bad_offsets) {
      if (bad >= offset && bad < offset + buf.size()) return unexpected(IoError::from_errno(5));
    }
    if (offset >= data_.size()) return size_t{0};
    const size_t n = std::min<size_t>(buf.size(), data_.size() - offset);
    std::memcpy(buf.data(), data_.data() + offset, n);
    return n;
  }
  IoResult<uint64_t> size() override { return static_cast<uint64_t>(data_.size()); }
  uint32_t logical_sector_size() override { return 512; }
  void advise_willneed(uint64_t offset, uint64_t length) override { advised.push_back({offset, length}); }

  std::atomic<int> reads{0};  // read from several threads at once by one test
  std::vector<std::pair<uint64_t, uint64_t>> advised;
  std::vector<uint64_t> bad_offsets;

 private:
  std::vector<uint8_t> data_;
};

struct Rig {
  explicit Rig(size_t size, uint64_t length = 0, uint64_t base = 0)
      : data(testing::pseudo_random_bytes(size, 7)) {
    auto d = std::make_unique<FakeDevice>(data);
    dev = d.get();
    reader.emplace(std::move(d), length ? length : size, base);
  }
  std::vector<uint8_t> data;
  FakeDevice* dev;
  std::optional<CachedDeviceReader> reader;
};

TEST(CachedDeviceReader, CachesBlocksAndSpansBoundaries) {
  Rig r(4 << 20);
  uint8_t buf[200];
  EXPECT_EQ(*r.reader->read_cached_at(0, std::span<uint8_t>(buf, 0)), 0u);
  EXPECT_EQ(r.dev->reads, 0);

  ASSERT_EQ(*r.reader->read_cached_at(70'000, std::span<uint8_t>(buf, 100)), 100u);
  ASSERT_EQ(*r.reader->read_cached_at(70'000, std::span<uint8_t>(buf, 100)), 100u);
  EXPECT_EQ(r.dev->reads, 1);
  EXPECT_EQ(std::memcmp(buf, r.data.data() + 70'000, 100), 0);

  ASSERT_EQ(*r.reader->read_cached_at(3 * 65'536 - 100, std::span<uint8_t>(buf, 200)), 200u);
  EXPECT_EQ(r.dev->reads, 3);
  EXPECT_EQ(std::memcmp(buf, r.data.data() + 3 * 65'536 - 100, 200), 0);
}

TEST(CachedDeviceReader, EvictsLeastRecentlyUsed) {
  Rig r(4 << 20);
  uint8_t b;
  auto touch = [&](uint64_t block) {
    ASSERT_TRUE(r.reader->read_cached_at(block * 65'536, std::span<uint8_t>(&b, 1)));
  };
  for (uint64_t i = 0; i < 32; ++i) touch(i);
  touch(0);  // block 0 becomes most recent; block 1 is now the oldest
  touch(32);
  const int before = r.dev->reads;
  touch(0);
  EXPECT_EQ(r.dev->reads, before);
  touch(1);
  EXPECT_EQ(r.dev->reads, before + 1);
}

TEST(CachedDeviceReader, ShortLastBlockIsTheEnd) {
  Rig r(65'536 + 1000);
  uint8_t buf[100];
  EXPECT_EQ(*r.reader->read_cached_at(65'536 + 950, std::span<uint8_t>(buf, 100)), 50u);
  EXPECT_EQ(*r.reader->read_cached_at(65'536 + 1000, std::span<uint8_t>(buf, 100)), 0u);
  EXPECT_EQ(r.dev->reads, 1);
}

TEST(CachedDeviceReader, FailureInSecondBlockFailsTheRequest) {
  Rig r(1 << 20);
  r.dev->bad_offsets = {65'536 + 10};
  uint8_t buf[200];
  auto res = r.reader->read_cached_at(65'536 - 100, std::span<uint8_t>(buf, 200));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text().rfind("platform error: read failed: ", 0), 0u);
  // The first block stayed cached.
  const int before = r.dev->reads;
  ASSERT_TRUE(r.reader->read_cached_at(0, std::span<uint8_t>(buf, 10)));
  EXPECT_EQ(r.dev->reads, before);
}

TEST(CachedDeviceReader, FailedReadLeavesAFullCacheAsItWas) {
  Rig r(4 << 20);
  uint8_t b;
  for (uint64_t i = 0; i < 32; ++i) {
    ASSERT_TRUE(r.reader->read_cached_at(i * 65'536, std::span<uint8_t>(&b, 1)));
  }
  r.dev->bad_offsets = {40 * 65'536};
  ASSERT_FALSE(r.reader->read_cached_at(40 * 65'536, std::span<uint8_t>(&b, 1)));
  // All 32 blocks are still there, the oldest included.
  const int before = r.dev->reads;
  for (uint64_t i = 0; i < 32; ++i) {
    ASSERT_TRUE(r.reader->read_cached_at(i * 65'536 + 5, std::span<uint8_t>(&b, 1)));
    EXPECT_EQ(b, r.data[i * 65'536 + 5]);
  }
  EXPECT_EQ(r.dev->reads, before);
  // The failed block is asked for again.
  r.dev->bad_offsets.clear();
  ASSERT_TRUE(r.reader->read_cached_at(40 * 65'536, std::span<uint8_t>(&b, 1)));
  EXPECT_EQ(r.dev->reads, before + 1);
}

// Salvage mode (recovery): a failed block is read again sector by sector;
// only the sectors that still fail are zero-filled, and the bytes handed out
// from them are counted each time they are read.  Large reads in direct mode
// skip the cache, fall back to the blocks (and their retry) where they fail,
// and give the same bytes.
TEST(CachedDeviceReader, SalvageRetriesSectorsAndLargeReadsGoPastTheCache) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "large reads direct" : "through the cache");
    Rig r(4 << 20);
    r.dev->bad_offsets = {65'536 + 1000, 3 * 65'536 + 511};  // sectors 65'536+512.. and 3*65'536..
    r.reader->set_salvage_unreadable(true);
    r.reader->set_large_reads_direct(direct);
    std::vector<uint8_t> got(1 << 20);
    ASSERT_EQ(*r.reader->read_cached_at(1000, got), got.size());
    std::vector<uint8_t> expect(r.data.begin() + 1000, r.data.begin() + 1000 + (1 << 20));
    std::fill_n(expect.begin() + (65'536 + 512 - 1000), 512, 0);
    std::fill_n(expect.begin() + (3 * 65'536 - 1000), 512, 0);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(r.reader->take_unreadable_bytes(), 1024u);
    EXPECT_EQ(r.reader->take_unreadable_bytes(), 0u);
    // The salvaged block is cached with its bad range: a part of it read
    // again counts again, a healthy part of it does not.
    uint8_t small[600];
    const int reads = r.dev->reads;
    ASSERT_EQ(*r.reader->read_cached_at(65'536 + 400, small), 600u);
    EXPECT_EQ(r.reader->take_unreadable_bytes(), 488u);
    ASSERT_EQ(*r.reader->read_cached_at(65'536 + 2048, small), 600u);
    EXPECT_EQ(r.reader->take_unreadable_bytes(), 0u);
    EXPECT_EQ(r.dev->reads, reads);
  }
  // Healthy large reads in direct mode: one device read, nothing cached.
  Rig r(4 << 20);
  r.reader->set_large_reads_direct(true);
  std::vector<uint8_t> got(1 << 20);
  ASSERT_EQ(*r.reader->read_cached_at(2 << 20, got), got.size());
  EXPECT_EQ(r.dev->reads, 1);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), r.data.begin() + (2 << 20)));
  uint8_t one[1];
  ASSERT_EQ(*r.reader->read_cached_at(2 << 20, one), 1u);
  EXPECT_EQ(r.dev->reads, 2);
  // Off the block grid too (a FAT data area seldom starts on one).
  ASSERT_EQ(*r.reader->read_cached_at((1 << 20) + 3072, got), got.size());
  EXPECT_EQ(r.dev->reads, 3);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), r.data.begin() + (1 << 20) + 3072));
  // Without salvage mode a bad sector still fails the read.
  r.dev->bad_offsets = {(3 << 20) + 5};
  EXPECT_FALSE(r.reader->read_cached_at(3 << 20, got));
}

TEST(CachedDeviceReader, ReadAtGivesWhatTheDeviceHolds) {
  Rig r(65'536 + 1000);
  auto all = r.reader->read_bytes_at(65'000, size_t{1} << 40);  // far more than the device holds
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1536u);
  EXPECT_EQ(std::memcmp(all->data(), r.data.data() + 65'000, 1536), 0);
  EXPECT_TRUE(r.reader->read_bytes_at(0, 0)->empty());
  auto neg = r.reader->read_bytes_at(uint64_t{1} << 63, 1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text(), "negative seek position");
}

// Read-ahead hints ask for the whole cache blocks the reads will fetch, at
// device offsets, and read nothing themselves.
TEST(CachedDeviceReader, ReadAheadAsksForWholeBlocks) {
  Rig r(4 << 20, 1 << 20, 100'000);
  r.reader->read_ahead(0, 10);        // device 100,000..100,010: the block at 65,536
  r.reader->read_ahead(30'000, 70'000);  // device 130,000..200,000: blocks 65,536 to 262,144
  r.reader->read_ahead(5, 0);
  EXPECT_EQ(r.dev->reads, 0);
  const std::vector<std::pair<uint64_t, uint64_t>> want = {{65'536, 65'536}, {65'536, 196'608}};
  EXPECT_EQ(r.dev->advised, want);
}

// Block buffers go from one reader to the next; what a block held for the
// reader before never shows through (a failed sector reads as zeros).
TEST(CachedDeviceReader, BuffersOfAnEarlierReaderHoldNothingOfIt) {
  {
    Rig first(4 << 20);
    uint8_t b;
    for (uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(first.reader->read_cached_at(i * 65'536, std::span<uint8_t>(&b, 1)));
  }
  Rig r(4 << 20);
  r.reader->set_salvage_unreadable(true);
  r.dev->bad_offsets = {1000};
  std::vector<uint8_t> buf(65'536);
  ASSERT_EQ(*r.reader->read_cached_at(0, buf), buf.size());
  for (size_t i = 512; i < 1024; ++i) ASSERT_EQ(buf[i], 0) << i;  // the sector holding offset 1000
  EXPECT_EQ(std::memcmp(buf.data(), r.data.data(), 512), 0);
  EXPECT_EQ(std::memcmp(buf.data() + 1024, r.data.data() + 1024, buf.size() - 1024), 0);
  EXPECT_EQ(r.reader->take_unreadable_bytes(), 512u);
}

TEST(CachedDeviceReader, StreamPositionsAreRelativeToBase) {
  Rig r(4 << 20, 4096, 1 << 20);
  std::vector<uint8_t> buf(16);
  ASSERT_TRUE(r.reader->read_exact_at(0, buf));
  EXPECT_EQ(std::memcmp(buf.data(), r.data.data() + (1 << 20), 16), 0);
  // Reads are not limited by the stream length.
  ASSERT_TRUE(r.reader->read_exact_at(4096, buf));
  EXPECT_EQ(std::memcmp(buf.data(), r.data.data() + (1 << 20) + 4096, 16), 0);
  // Offsets of 2^63 and more are refused as positions.
  auto far = r.reader->read_at(uint64_t{1} << 63, buf);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().text(), "negative seek position");

  // A cursor over the reader keeps a stream position.
  ByteCursor cursor(*r.reader);
  ASSERT_TRUE(cursor.read_exact(buf));
  ASSERT_TRUE(cursor.read_exact(buf));
  EXPECT_EQ(std::memcmp(buf.data(), r.data.data() + (1 << 20) + 16, 16), 0);
  EXPECT_EQ(*cursor.seek(SeekFrom::end(-512)), 4096u - 512);
  ASSERT_TRUE(cursor.seek(SeekFrom::start(0)));
  auto neg = cursor.seek(SeekFrom::current(-1));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text(), "negative seek position");
  EXPECT_EQ(cursor.position(), 0u);
  // From the start too: 2^63 and more read as negative.
  EXPECT_FALSE(cursor.seek(SeekFrom::start(uint64_t{1} << 63)));
  EXPECT_EQ(*cursor.seek(SeekFrom::start((uint64_t{1} << 63) - 1)), (uint64_t{1} << 63) - 1);
}

// Many threads reading one reader at once get the device's bytes, through
// one cache: a block that two threads want is read from the device at most
// once per thread that missed it, and never handed out torn.
TEST(CachedDeviceReader, ThreadsReadOneReaderAtOnce) {
  Rig r(8 << 20);
  const CachedDeviceReader& reader = *r.reader;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf(70'000);
      for (uint64_t i = 0; i < 200; ++i) {
        // Overlapping reads, across block ends, some shared by the threads.
        const uint64_t at = ((i * 7919 + static_cast<uint64_t>(t) * 104'729) % 100) * 65'536 + (i % 3) * 30'000;
        auto n = reader.read_at(at, buf);
        if (!n || *n != buf.size() || std::memcmp(buf.data(), r.data.data() + at, buf.size()) != 0) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each read touches at most three blocks; without a cache each would be a device read.
  EXPECT_LT(reader.device_reads(), 8u * 200 * 3);
}

TEST(ReadRateMeter, ReservesSlotsSoOtherReadersDoNotWait) {
  using namespace std::chrono_literals;
  ReadRateMeter m;
  const auto t0 = ReadRateMeter::Clock::time_point{} + 10s;
  const uint64_t limit = 80 * 1'048'576;  // 4 MiB take 50 ms
  const uint64_t block = 65'536;
  for (int i = 0; i < 63; ++i) EXPECT_EQ(m.charge(block, t0, limit), t0);  // below 4 MiB
  // The 64th block completes 4 MiB at once: wait until 50 ms after the start.
  EXPECT_EQ(m.charge(block, t0 + 1ms, limit), t0 + 50ms);
  // Another reader during that wait is charged against the next slot and
  // gets its block at once.
  EXPECT_EQ(m.charge(block, t0 + 2ms, limit), t0 + 2ms);
  // The next 4 MiB are paced from the reserved slot, not from the clock.
  for (int i = 0; i < 62; ++i) m.charge(block, t0 + 51ms, limit);
  EXPECT_EQ(m.charge(block, t0 + 52ms, limit), t0 + 100ms);
  // Slow reading (the check comes late) waits for nothing and restarts the count.
  for (int i = 0; i < 63; ++i) m.charge(block, t0 + 1s, limit);
  EXPECT_EQ(m.charge(block, t0 + 2s, limit), t0 + 2s);
  // A new limit counts from the next check: 4 MiB at 2048 MiB/s take 2 ms.
  for (int i = 0; i < 63; ++i) m.charge(block, t0 + 2s, 2048ull * 1'048'576);
  EXPECT_EQ(m.charge(block, t0 + 2s, 2048ull * 1'048'576), t0 + 2s + 1953125ns);
}

// A reader waiting out a slow limit is let go by a cancel at once, and the
// next reader does not inherit the slots the stopped one reserved.
TEST(ReadRateMeter, AnInterruptEndsTheWaitsAndForgetsTheReservedSlots) {
  using Clock = std::chrono::steady_clock;
  const uint64_t old = scan_speed_limit();
  set_scan_speed_limit(1'048'576);  // 1 MiB/s: 64 MiB would take a minute
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; i < 16; ++i) charge_read_rate_meter(4 * 1'048'576);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  const auto t0 = Clock::now();
  while (!done.load() && Clock::now() - t0 < std::chrono::seconds(30)) {
    interrupt_read_rate_waits();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  // A fresh meter: the first 4 MiB after it wait for nothing.
  const auto t1 = Clock::now();
  charge_read_rate_meter(4 * 1'048'576 - 1);
  EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(500));
  set_scan_speed_limit(old);
}

TEST(ScanSpeedLimit, ClampsMegabytesPerSecond) {
  EXPECT_EQ(scan_speed_limit_from_mb(0), 1'048'576u);
  EXPECT_EQ(scan_speed_limit_from_mb(80), 83'886'080u);
  EXPECT_EQ(scan_speed_limit_from_mb(2047), 2'146'435'072u);
  // The top preset means no limit, so a fast disk is not held at 2 GiB/s.
  EXPECT_EQ(scan_speed_limit_from_mb(2048), kNoScanSpeedLimit);
  EXPECT_EQ(scan_speed_limit_from_mb(5000), kNoScanSpeedLimit);
}

}  // namespace
}  // namespace kd
