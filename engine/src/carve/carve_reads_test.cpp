#include "carve/carve_reads.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "carve/scan_buffer.h"
#include "device/device_reader.h"
#include "testing/test_support.h"

namespace kd {
namespace {

// A device over bytes in memory with a given logical sector size, whose
// direct reads check what O_DIRECT checks (or are refused, as a file system
// without direct I/O refuses them), and which fails reads that touch given
// offsets.
class SectorDevice final : public platform::BlockDevice {
 public:
  SectorDevice(std::vector<uint8_t> data, uint32_t sector, bool refuse_direct = false)
      : data_(std::move(data)), sector_(sector), refuse_direct_(refuse_direct) {}
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override { return copy(offset, buf); }
  IoResult<size_t> read_direct_at(uint64_t offset, std::span<uint8_t> buf) override {
    if (refuse_direct_) return unexpected(IoError::from_errno(EINVAL));
    if (reinterpret_cast<uintptr_t>(buf.data()) % 4096 != 0 || offset % sector_ != 0 || buf.size() % sector_ != 0) {
      ADD_FAILURE() << "misaligned direct read at " << offset << " of " << buf.size();
      return unexpected(IoError::from_errno(EINVAL));
    }
    return copy(offset, buf);
  }
  IoResult<uint64_t> size() override { return static_cast<uint64_t>(data_.size()); }
  uint32_t logical_sector_size() override { return sector_; }
  std::vector<uint64_t> bad;  // offsets of unreadable bytes
  std::vector<uint64_t> bad_once;  // offsets whose first read fails, and the reads after it do not

 private:
  IoResult<size_t> copy(uint64_t offset, std::span<uint8_t> buf) {
    std::lock_guard lock(mu_);
    for (uint64_t b : bad) {
      if (b >= offset && b < offset + buf.size()) return unexpected(IoError::from_errno(EIO));
    }
    for (auto b = bad_once.begin(); b != bad_once.end(); ++b) {
      if (*b >= offset && *b < offset + buf.size()) {
        bad_once.erase(b);
        return unexpected(IoError::from_errno(EIO));
      }
    }
    if (offset >= data_.size()) return size_t{0};
    const size_t n = std::min<size_t>(buf.size(), data_.size() - offset);
    std::memcpy(buf.data(), data_.data() + offset, n);
    return n;
  }
  std::mutex mu_;
  std::vector<uint8_t> data_;
  uint32_t sector_;
  bool refuse_direct_;
};

// What a carving buffer takes over the source, from a few places (fresh
// starts off any bound, jumps, the source's last bytes), read through
// carve reads with or without the direct path.
// With ahead, the buffer reads ahead on its own thread; with a gate, its
// store is held to a small share (so that it moves and shrinks while a
// read is ahead).
std::vector<uint8_t> taken(const CarveReads& reads, uint64_t total, bool ahead = false, MemoryGate* gate = nullptr) {
  const CancelFlag never = make_cancel_flag();
  ScanBuffer buf(reads, total, never);
  if (gate) buf.set_memory_gate(gate, 1536 << 10);
  if (ahead) buf.read_ahead();
  std::vector<uint8_t> out;
  for (const uint64_t at : {uint64_t{0}, uint64_t{1'000'003}, total / 2 + 77, total - 5000}) {
    buf.advance_to(at);
    for (uint64_t pos = at; pos < total;) {
      const std::span<const uint8_t> got = buf.take(pos, 300'000);
      if (got.empty()) break;
      out.insert(out.end(), got.begin(), got.end());
      pos += got.size();
      buf.advance_to(pos);
      if (gate) buf.settle();
    }
    EXPECT_FALSE(buf.error().has_value());
  }
  return out;
}

TEST(CarveReads, TheDirectPathGivesTheBytesOfTheCachedOne) {
  // Lengths that end on no 4 KiB bound: a tail of whole sectors shorter than
  // 4 KiB, and one that ends inside a sector.
  constexpr uint64_t kBase = 1 << 20;
  struct Case {
    const char* what;
    uint32_t sector;  // for a device in memory; 0: an image file in the tests' temporary folder
    uint64_t length;
    bool refused;     // the device refuses direct I/O
  };
  const Case cases[] = {
      {"an image file, a tail of three sectors", 0, (3u << 20) + 1536, false},
      {"an image file, ending inside a sector", 0, (3u << 20) + 700, false},
      {"4 KiB sectors, a tail of one sector and a bit", 4096, (3u << 20) + 4096 + 100, false},
      {"a device that refuses direct I/O", 512, (3u << 20) + 700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto data = testing::pseudo_random_bytes(static_cast<size_t>(kBase + c.length), 11);
    std::unique_ptr<platform::BlockDevice> dev;
    testing::TempDir dir;
    if (c.sector) {
      dev = std::make_unique<SectorDevice>(data, c.sector, c.refused);
    } else {
      testing::write_file(dir / "disk.img", data);
      auto opened = platform::open_block_device((dir / "disk.img").string());
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      dev = std::move(*opened);
    }
    CachedDeviceReader reader(std::move(dev), c.length, kBase);
    const DirectReads direct(reader);
    const CancelFlag never = make_cancel_flag();
    const CarveReads cached_reads(reader, c.length, never);
    const CarveReads direct_reads(reader, c.length, never, nullptr, nullptr, &direct);
    const std::vector<uint8_t> want = taken(cached_reads, c.length);
    const std::vector<uint8_t> got = taken(direct_reads, c.length);
    EXPECT_GT(want.size(), c.length);
    EXPECT_TRUE(got == want) << "the direct path gave other bytes";
    // The same bytes as the source holds, at its end too.
    EXPECT_TRUE(std::equal(want.end() - 5000, want.end(), data.end() - 5000));
    if (c.refused) {
      EXPECT_FALSE(direct.direct());
      EXPECT_EQ(direct.direct_bytes(), 0u);
    } else if (!c.sector && !direct.direct()) {
      std::printf("the temporary folder's file system refuses O_DIRECT (%s): the cached path alone was compared\n",
                  direct.direct_refusal().c_str());
    } else {
      // Nearly everything went straight from the device: all but the last
      // bytes shorter than a sector.
      EXPECT_TRUE(direct.direct()) << direct.direct_refusal();
      EXPECT_GT(direct.direct_bytes(), want.size() - 4 * 8192);
      EXPECT_EQ(direct.plain_bytes(), 0u);
    }
  }
}

TEST(CarveReads, AFailedDirectReadIsReadRoundSectorBySector) {
  const auto data = testing::pseudo_random_bytes(4 << 20, 12);
  auto dev = std::make_unique<SectorDevice>(data, 512);
  dev->bad = {(1u << 20) + 1000, (3u << 20) + 5};  // two unreadable sectors
  CachedDeviceReader reader(std::move(dev), data.size(), 0);
  const DirectReads direct(reader);
  const CancelFlag never = make_cancel_flag();
  UnreadableBytes unreadable;
  const CarveReads reads(reader, data.size(), never, nullptr, &unreadable, &direct);
  ScanBuffer buf(reads, data.size(), never);
  const std::span<const uint8_t> got = buf.take(0, data.size());
  ASSERT_EQ(got.size(), data.size());
  EXPECT_FALSE(buf.error().has_value());
  EXPECT_EQ(unreadable.total(), 1024u);
  std::vector<uint8_t> want = data;
  std::memset(want.data() + (1u << 20) + 512, 0, 512);
  std::memset(want.data() + (3u << 20), 0, 512);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  EXPECT_TRUE(direct.direct());  // a bad sector is no refusal: the other reads stay direct
  EXPECT_GE(direct.direct_bytes(), 2u << 20);  // the reads ahead that hold no bad sector
}

TEST(CarveReads, ReadingAheadGivesTheBytesReadingOnDemandGives) {
  // The worker reads the next piece ahead while it carves; what it takes
  // must be what reading on demand gives: with the store moved and shrunk
  // while a read is ahead (a small share), and with reads that fail, which
  // are read again the usual way (a sector that fails once is then read
  // whole; one that stays bad is read round as before).
  const auto data = testing::pseudo_random_bytes((7u << 20) + 700, 13);
  struct Case {
    const char* what;
    bool gate;
    std::vector<uint64_t> bad, bad_once;
  };
  const Case cases[] = {
      {"no gate", false, {}, {}},
      {"a small share", true, {}, {}},
      {"a read that fails once", true, {}, {(2u << 20) + 4097, (5u << 20) + 3}},
      {"a sector that stays bad", true, {(4u << 20) + 700}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> results[2];
    uint64_t unreadable_total[2] = {};
    for (const bool ahead : {false, true}) {
      auto dev = std::make_unique<SectorDevice>(data, 512);
      dev->bad = c.bad;
      dev->bad_once = c.bad_once;
      CachedDeviceReader reader(std::move(dev), data.size(), 0);
      const DirectReads direct(reader);
      const CancelFlag never = make_cancel_flag();
      UnreadableBytes unreadable;
      const CarveReads reads(reader, data.size(), never, nullptr, &unreadable, &direct);
      MemoryGate gate;
      results[ahead] = taken(reads, data.size(), ahead, c.gate ? &gate : nullptr);
      unreadable_total[ahead] = unreadable.total();
    }
    EXPECT_GT(results[0].size(), data.size());
    EXPECT_TRUE(results[1] == results[0]) << "reading ahead gave other bytes";
    EXPECT_EQ(unreadable_total[1], unreadable_total[0]);
    EXPECT_EQ(unreadable_total[0], c.bad.empty() ? 0u : 512u);
  }
}

}  // namespace
}  // namespace kd
