#include "device/direct_reads.h"
#include "device/sequential_reads.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "device/device_reader.h"
#include "testing/memory_device.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using testing::MemoryDevice;
constexpr auto kServed = MemoryDevice::Direct::Served;

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, uint64_t at, uint64_t n) {
  return {v.begin() + static_cast<ptrdiff_t>(at), v.begin() + static_cast<ptrdiff_t>(at + n)};
}

TEST(DirectReads, AlignedReadsGoPastThePageCacheAndOthersThroughIt) {
  const auto data = testing::pseudo_random_bytes(1 << 20, 3);
  MemoryDevice dev(data, kServed);
  const DirectReads reads(dev, 4096, data.size() - 4096);
  AlignedBuffer buf(64 << 10);
  ASSERT_EQ(buf.size(), 64u << 10);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(buf.data()) % kDirectAlignment, 0u);

  // Whole sectors into aligned memory: direct, at the source's base.
  ASSERT_EQ(*reads.read_at(512, buf.span().first(8192)), 8192u);
  EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + 8192), slice(data, 4096 + 512, 8192));
  EXPECT_EQ(dev.direct_reads, 1);
  EXPECT_EQ(reads.direct_bytes(), 8192u);
  // Not whole sectors, or memory off the alignment: plain reads, the same bytes.
  ASSERT_EQ(*reads.read_at(100, buf.span().first(1000)), 1000u);
  EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + 1000), slice(data, 4196, 1000));
  ASSERT_EQ(*reads.read_at(0, buf.span().subspan(512, 512)), 512u);
  EXPECT_EQ(dev.plain_reads, 2);
  EXPECT_EQ(reads.plain_bytes(), 1512u);
  // The last bytes of a source that ends inside a sector: the rest of that
  // sector is read into the room behind them, so the read is still direct.
  const DirectReads cut(dev, 4096, data.size() - 4096 - 300);
  ASSERT_EQ(*cut.read(cut.length() - 724, buf.span().first(724), buf.size()), 724u);
  EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + 724), slice(data, data.size() - 1024, 724));
  EXPECT_EQ(dev.direct_reads, 2);
  // Without the room, through the page cache.
  ASSERT_EQ(*cut.read(cut.length() - 724, buf.span().first(724), 724), 724u);
  EXPECT_EQ(dev.plain_reads, 3);
  // Past the device's end: a short count, then nothing.
  ASSERT_EQ(*reads.read_at(reads.length() - 512, buf.span().first(4096)), 512u);
  EXPECT_EQ(*reads.read_at(reads.length(), buf.span().first(4096)), 0u);
  EXPECT_TRUE(reads.direct());
  EXPECT_EQ(reads.direct_refusal(), "");
}

TEST(DirectReads, ADeviceThatRefusesDirectIoIsReadThroughThePageCache) {
  const auto data = testing::pseudo_random_bytes(256 << 10, 4);
  MemoryDevice dev(data, kServed);
  dev.direct = MemoryDevice::Direct::Refused;
  const DirectReads reads(dev, 0, data.size());
  AlignedBuffer buf(64 << 10);
  ASSERT_EQ(*reads.read_at(4096, buf.span()), buf.size());
  EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + buf.size()), slice(data, 4096, buf.size()));
  EXPECT_FALSE(reads.direct());
  EXPECT_EQ(reads.direct_refusal(), IoError::from_errno(EINVAL).text());
  ASSERT_EQ(*reads.read_at(0, buf.span()), buf.size());
  EXPECT_EQ(dev.plain_reads, 2);
  EXPECT_EQ(reads.direct_bytes(), 0u);

  // A source that does not start on a sector boundary never tries.
  MemoryDevice dev2(data, kServed);
  const DirectReads odd(dev2, 100, data.size() - 100);
  EXPECT_FALSE(odd.direct());
  EXPECT_EQ(odd.direct_refusal(), "the source does not start on a 512-byte sector boundary");
  ASSERT_EQ(*odd.read_at(0, buf.span()), buf.size());
  EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + buf.size()), slice(data, 100, buf.size()));
  EXPECT_EQ(dev2.direct_reads, 0);
}

TEST(DirectReads, AFailedSectorIsAnErrorNotAShortRead) {
  const auto data = testing::pseudo_random_bytes(64 << 10, 5);
  MemoryDevice dev(data, kServed);
  dev.bad = {{5000, 1}};
  const DirectReads reads(dev, 0, data.size());
  AlignedBuffer buf(16 << 10);
  auto r = reads.read_at(4096, buf.span().first(4096));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, EIO);
  EXPECT_TRUE(reads.direct());  // a failed sector is no refusal
  ASSERT_EQ(*reads.read_at(5120, buf.span().first(512)), 512u);
}

// An image file on the machine's own disk, read with O_DIRECT for real
// where its file system allows it.
TEST(DirectReads, AnImageFileOnDiskIsReadDirect) {
  testing::TempDir dir;
  const auto data = testing::pseudo_random_bytes(3 << 20, 6);
  testing::write_file(dir / "disk.img", data);
  auto dev = platform::open_block_device((dir / "disk.img").string());
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  const DirectReads reads(**dev, 0, data.size());
  AlignedBuffer buf(1 << 20);
  ASSERT_EQ(*reads.read_at(1 << 20, buf.span()), buf.size());
  EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + buf.size()), slice(data, 1 << 20, buf.size()));
  if (!reads.direct()) GTEST_SKIP() << "the temporary folder's file system refuses O_DIRECT: " << reads.direct_refusal();
  EXPECT_EQ(reads.direct_bytes(), buf.size());
}

// Concatenates what a SequentialReads gives, checking that the pieces come
// in order, each at most the piece size.
struct Taken {
  std::vector<ReadRange> pieces;
  std::vector<uint8_t> bytes;
  int errors = 0;
};
Taken take_all(SequentialReads& ahead, size_t piece_bytes) {
  Taken t;
  while (auto p = ahead.next()) {
    EXPECT_LE(p->length, piece_bytes);
    t.pieces.push_back({p->offset, p->length});
    if (p->error) {
      ++t.errors;
      continue;
    }
    t.bytes.insert(t.bytes.end(), p->bytes.begin(), p->bytes.end());
  }
  return t;
}

TEST(SequentialReads, GivesEveryRangeInOrderInPiecesAtAnyOffset) {
  const auto data = testing::pseudo_random_bytes(2 << 20, 7);
  MemoryDevice dev(data, kServed);
  const DirectReads reads(dev, 8192, data.size() - 8192);
  // Ranges that start and end inside sectors, an empty one, one that runs
  // past the device's end.
  const std::vector<ReadRange> ranges = {
      {100, 70'000}, {200'000, 0}, {300'001, 4096}, {1'000'000, 5}, {reads.length() - 1000, 5000}};
  const size_t piece = 16 << 10;
  SequentialReads ahead(reads, ranges, {.piece_bytes = piece, .slots = 2});
  ASSERT_TRUE(ahead.ok());
  const Taken t = take_all(ahead, piece);
  std::vector<uint8_t> want;
  for (const ReadRange& r : ranges) {
    const uint64_t end = std::min<uint64_t>(r.offset + r.length, reads.length());
    if (end > r.offset) {
      const auto s = slice(data, 8192 + r.offset, end - r.offset);
      want.insert(want.end(), s.begin(), s.end());
    }
  }
  EXPECT_EQ(t.errors, 0);
  EXPECT_EQ(t.bytes, want);
  ASSERT_FALSE(t.pieces.empty());
  EXPECT_EQ(t.pieces.front().offset, 100u);
  EXPECT_EQ(t.pieces.size(), 5u + 1u + 1u + 1u);  // 70,000 bytes in 16 KiB pieces, then one each
  // Every read was a direct one: whole sectors into the reader's own memory.
  EXPECT_EQ(dev.plain_reads, 0);
  EXPECT_EQ(reads.plain_bytes(), 0u);
  EXPECT_FALSE(ahead.next().has_value());
}

TEST(SequentialReads, PiecesAreWholeUnitsFromARangeSource) {
  const auto data = testing::pseudo_random_bytes(1 << 20, 10);
  MemoryDevice dev(data, kServed);
  const DirectReads reads(dev, 0, data.size());
  // Clusters of three sectors from 2,048 on, given one range at a time.
  int given = 0;
  SequentialReads ahead(
      reads,
      [&]() -> std::optional<ReadRange> {
        if (given == 2) return std::nullopt;
        return ReadRange{2048 + uint64_t(given++) * 300'000, 10 * 1536};
      },
      {.piece_bytes = 4096, .unit = 1536});
  std::vector<ReadRange> pieces;
  while (auto p = ahead.next()) {
    ASSERT_FALSE(p->error);
    EXPECT_EQ(std::vector<uint8_t>(p->bytes.begin(), p->bytes.end()), slice(data, p->offset, p->length));
    pieces.push_back({p->offset, p->length});
  }
  ASSERT_EQ(pieces.size(), 10u);  // two ranges of 10 units, two units (3,072 bytes) a piece
  for (const ReadRange& r : pieces) EXPECT_EQ(r.length, 3072u);
  EXPECT_EQ(pieces[5].offset, 302'048u);
  EXPECT_EQ(dev.plain_reads, 0);
}

TEST(SequentialReads, AFailedPieceComesWithItsErrorAndTheRestFollow) {
  const auto data = testing::pseudo_random_bytes(1 << 20, 8);
  MemoryDevice dev(data, kServed);
  dev.bad = {{70'000, 1}};
  const DirectReads reads(dev, 0, data.size());
  SequentialReads ahead(reads, {{0, 256 << 10}}, {.piece_bytes = 64 << 10});
  std::vector<bool> failed;
  while (auto p = ahead.next()) {
    failed.push_back(p->error.has_value());
    if (p->error) {
      EXPECT_EQ(p->error->os_code, EIO);
      EXPECT_TRUE(p->bytes.empty());
    } else {
      EXPECT_EQ(std::vector<uint8_t>(p->bytes.begin(), p->bytes.end()), slice(data, p->offset, p->length));
    }
  }
  EXPECT_EQ(failed, (std::vector<bool>{false, true, false, false}));
}

TEST(SequentialReads, StopsWhenThePassLeavesEarly) {
  const auto data = testing::pseudo_random_bytes(4 << 20, 9);
  MemoryDevice dev(data, kServed);
  const DirectReads reads(dev, 0, data.size());
  {
    SequentialReads ahead(reads, {{0, data.size()}}, {.piece_bytes = 64 << 10, .slots = 3});
    ASSERT_TRUE(ahead.next().has_value());
  }  // destroyed with pieces unread: the thread stops
  EXPECT_LE(dev.direct_reads, 4);
}

}  // namespace
}  // namespace kd
