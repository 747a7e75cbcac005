#include "carve/zip_end_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "carve/end_record_board.h"
#include "carve/formats.h"
#include "testing/carve_fixtures.h"

namespace kd {
namespace {

using carve_test::Bytes;
using carve_test::Fixtures;

class BytesSource final : public ExactSource {
 public:
  explicit BytesSource(const Bytes& b) : b_(b) {}
  uint64_t total() const override { return b_.size(); }
  std::optional<std::span<const uint8_t>> view(uint64_t offset, uint64_t length) override {
    if (offset > b_.size() || length > b_.size() - offset) return std::nullopt;
    ++views;
    return std::span<const uint8_t>(b_.data() + offset, static_cast<size_t>(length));
  }
  int views = 0;

 private:
  const Bytes& b_;
};

const CarveFormat& zip_carver() {
  static const CarveFormat& c = *carve_format("zip");
  return c;
}

// What the ZIP carver's end finder gives over the window's bytes.
std::optional<uint64_t> by_bytes(const Bytes& img, uint64_t start, uint64_t window) {
  return zip_carver().find_end(std::span<const uint8_t>(img).subspan(static_cast<size_t>(start),
                                                                      static_cast<size_t>(window)));
}

// The same from the records, found in pieces of `piece` bytes (so that some
// records lack the bytes before them and the probe reads those itself).
std::optional<uint64_t> by_records(const Bytes& img, uint64_t start, uint64_t window, size_t piece) {
  BytesSource src(img);
  ZipEndProbe probe(start, window);
  for (uint64_t at = start; at < start + window && !probe.decided(); at += piece) {
    const uint64_t to = std::min<uint64_t>(start + window, at + piece);
    std::vector<ZipEndRecord> recs;
    // The piece and the record bytes after it, as a reader that has them holds them.
    const uint64_t end = std::min<uint64_t>(img.size(), to + kZipEndRecordBytes);
    find_zip_end_records(std::span<const uint8_t>(img).subspan(static_cast<size_t>(at),
                                                              static_cast<size_t>(end - at)),
                         at, at, to, recs);
    for (const ZipEndRecord& r : recs) probe.feed(r, src);
    probe.covered(to);
  }
  EXPECT_TRUE(probe.decided());
  EXPECT_NE(probe.decision().verdict, ZipEndVerdict::Unreadable);
  if (probe.decision().verdict == ZipEndVerdict::Found) return probe.decision().length;
  return std::nullopt;
}

Bytes le(uint64_t v, int n) {
  Bytes b;
  carve_test::put_le(b, v, n);
  return b;
}

// An end record (with optional zip64 locator before it) claiming a central
// directory of cd_size bytes at cd_offset from the archive's start.
Bytes end_record(uint64_t entries, uint64_t cd_size, uint64_t cd_offset, uint64_t comment) {
  Bytes b = {'P', 'K', 5, 6, 0, 0, 0, 0};
  for (const Bytes& f : {le(entries, 2), le(entries, 2), le(cd_size, 4), le(cd_offset, 4), le(comment, 2)}) {
    b.insert(b.end(), f.begin(), f.end());
  }
  return b;
}

void put(Bytes& img, uint64_t at, const Bytes& b) {
  std::copy(b.begin(), b.end(), img.begin() + static_cast<ptrdiff_t>(at));
}

// The end decided from the records is the end finder's over the bytes: real
// archives, end records of other starts, records whose comment or bytes run
// past the window, the window's last signatures, empty and zip64 archives.
TEST(ZipEndIndex, RecordsDecideAsTheEndFinderOverTheWindow) {
  const Bytes& zip = Fixtures::get()["zip"];
  Bytes img = testing::pseudo_random_bytes(200'000, 5);
  std::vector<uint64_t> starts;
  for (const uint64_t at : {uint64_t{1'000}, uint64_t{60'000}, uint64_t{61'000} + zip.size()}) {
    put(img, at, zip);
    starts.push_back(at);
    starts.push_back(at + 30);  // inside: the archive's own records refuse it
  }
  // A directory of 50 bytes right before an end record, valid for one start only.
  const uint64_t e1 = 150'000;
  put(img, e1 - 50, {'P', 'K', 1, 2});
  put(img, e1, end_record(1, 50, e1 - 50 - 140'000, 7));
  starts.push_back(140'000);
  starts.push_back(140'001);
  // An empty archive (no directory) and one whose comment runs past the windows.
  put(img, 120'000, end_record(0, 0, 20, 0));
  starts.push_back(120'000 - 20);
  put(img, 130'000, end_record(0, 0, 100, 60'000));
  starts.push_back(130'000 - 100);
  // zip64: a locator pointing at a zip64 record whose directory ends there.
  {
    const uint64_t s = 170'000, rec = 3'000, cd = 2'000;
    put(img, s + cd, {'P', 'K', 1, 2});
    Bytes r = {'P', 'K', 6, 6};
    r.resize(56, 0);
    carve_test::set_le(r, 40, rec - cd, 8);
    carve_test::set_le(r, 48, cd, 8);
    put(img, s + rec, r);
    Bytes loc = {'P', 'K', 6, 7, 0, 0, 0, 0};
    const Bytes off = le(rec, 8);
    loc.insert(loc.end(), off.begin(), off.end());
    loc.resize(20, 0);
    put(img, s + rec + 56, loc);
    put(img, s + rec + 76, end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0));
    starts.push_back(s);
    // A locator pointing far past the archive (its offset would wrap round).
    Bytes bad = loc;
    carve_test::set_le(bad, 8, ~uint64_t{0} - 20, 8);
    put(img, 190'000, bad);
    put(img, 190'020, end_record(1, 0xFFFFFFFF, 0xFFFFFFFF, 0));
    starts.push_back(185'000);
  }
  int found = 0;
  for (const uint64_t start : starts) {
    for (const uint64_t window : {uint64_t{64}, uint64_t{5'000}, uint64_t{10'050}, uint64_t{15'022}, img.size() - start}) {
      const uint64_t w = std::min<uint64_t>(window, img.size() - start);
      // Windows that end on each byte around an end record too.
      std::vector<uint64_t> ws = {w};
      for (const uint64_t e : {e1, uint64_t{120'000}, uint64_t{130'000}}) {
        for (uint64_t d = 0; d < 26 && e + d > start && e + d - start <= img.size() - start; ++d) ws.push_back(e + d - start);
      }
      for (const uint64_t win : ws) {
        SCOPED_TRACE("start " + std::to_string(start) + ", window " + std::to_string(win));
        const auto want = by_bytes(img, start, win);
        found += want.has_value();
        EXPECT_EQ(by_records(img, start, win, 1'000'000), want);
        EXPECT_EQ(by_records(img, start, win, 997), want);
      }
    }
  }
  EXPECT_GE(found, 8);
}

// The vector search finds every signature at every alignment, up to the
// last one that fits, and only those.
TEST(ZipEndIndex, FindsEverySignature) {
  Bytes img = testing::pseudo_random_bytes(4'096, 9);
  std::vector<uint64_t> planted;
  for (uint64_t at = 0; at + 4 <= img.size(); at += 37 + at % 5) {
    put(img, at, {'P', 'K', 5, 6});
    planted.push_back(at);
  }
  put(img, img.size() - 4, {'P', 'K', 5, 6});
  planted.push_back(img.size() - 4);
  put(img, 100, {'P', 'K', 5, 5});  // not a signature
  std::vector<uint64_t> naive;
  for (uint64_t i = 0; i + 4 <= img.size(); ++i) {
    if (std::memcmp(img.data() + i, "PK\x05\x06", 4) == 0) naive.push_back(i);
  }
  for (const uint64_t from : {uint64_t{0}, uint64_t{15}, uint64_t{16}, uint64_t{17}, uint64_t{1'000}}) {
    std::vector<ZipEndRecord> recs;
    find_zip_end_records(img, 0, from, img.size(), recs);
    std::vector<uint64_t> got;
    for (const auto& r : recs) got.push_back(r.at);
    std::vector<uint64_t> want;
    for (const uint64_t a : naive) {
      if (a >= from) want.push_back(a);
    }
    EXPECT_EQ(got, want) << from;
  }
}

// A run's markers come from its worker while it reads on; what it passed
// over (a hole) and what lies past its zone are read by the asker.
TEST(ZipEndIndex, BoardGivesTheRunsRecordsAndReadsTheRest) {
  EndRecordBoard board({0, 1'000, 2'000}, 3'000, 600);
  ASSERT_EQ(board.take_next(), 0u);
  ASSERT_TRUE(board.take(1));
  EXPECT_FALSE(board.take(1));
  const CancelFlag stop = make_cancel_flag();
  std::vector<std::pair<uint64_t, uint64_t>> read_here;
  const EndRecordBoard::ReadSelf read_self = [&](uint64_t a, uint64_t b, EndRecords& out) {
    read_here.emplace_back(a, b);
    out.zip.push_back({.at = a});
    out.pdf.push_back({.at = b - 1});
    return true;
  };
  std::thread publisher([&] {
    EndRecords first, second;
    first.zip.push_back({.at = 1'100});
    first.pdf.push_back({.at = 1'150, .eof = true});
    second.zip.push_back({.at = 1'450});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    board.publish(1, first, 1'200);
    board.hole(1, 1'200, 1'300);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    board.publish(1, second, 1'600);
  });
  EndRecords out;
  ASSERT_TRUE(board.collect(1'050, 2'100, stop, read_self, out));
  publisher.join();
  std::vector<uint64_t> ats, pdf_ats;
  for (const auto& r : out.zip) ats.push_back(r.at);
  for (const auto& m : out.pdf) pdf_ats.push_back(m.at);
  // Run 1's zone ends at 1,600; run 2 is not taken: read here.
  EXPECT_EQ(ats, (std::vector<uint64_t>{1'100, 1'200, 1'450, 1'600, 2'000}));
  EXPECT_EQ(pdf_ats, (std::vector<uint64_t>{1'150, 1'299, 1'999, 2'099}));
  EXPECT_EQ(read_here, (std::vector<std::pair<uint64_t, uint64_t>>{{1'200, 1'300}, {1'600, 2'000}, {2'000, 2'100}}));
  // A stop ends a wait for a run whose worker reads no further.
  ASSERT_EQ(board.take_next(), 2u);
  stop->store(true);
  EXPECT_FALSE(board.collect(2'000, 2'500, stop, read_self, out));
}

// The chunk walk that reads only headers ends where the walk over the
// window's bytes ends, and reads nothing inside a chunk that passes it.
TEST(PngChunkWalk, EndsAsTheWalkOverTheWindow) {
  const Bytes& png = Fixtures::get()["png"];
  const CarveFormat& c = *carve_format("png");
  Bytes img(png.begin(), png.end());
  img.resize(png.size() + 5'000, 0);
  Bytes long_chunk = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  carve_test::put_be(long_chunk, 1'000'000'000, 4);
  carve_test::put_text(long_chunk, "IDAT");
  const uint64_t lc = img.size();
  img.insert(img.end(), long_chunk.begin(), long_chunk.end());
  img.resize(img.size() + 100, 0);
  for (const uint64_t start : {uint64_t{0}, lc}) {
    for (const uint64_t window : {uint64_t{7}, uint64_t{20}, png.size() - 1, png.size(), uint64_t{png.size() + 3}, img.size() - start}) {
      if (window > img.size() - start) continue;
      BytesSource src(img);
      const auto want = c.find_end(std::span<const uint8_t>(img).subspan(static_cast<size_t>(start),
                                                                          static_cast<size_t>(window)));
      EXPECT_EQ(walk_png_chunks(src, start, window), want) << start << " " << window;
      if (start == lc) {
        EXPECT_LE(src.views, 1);
      }
    }
  }
  BytesSource src(img);
  EXPECT_EQ(walk_png_chunks(src, 0, img.size()), std::optional<uint64_t>(png.size()));
}

}  // namespace
}  // namespace kd
