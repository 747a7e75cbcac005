#include "carve/jpeg.h"

#include <gtest/gtest.h>

#include "testing/carve_fixtures.h"

namespace kd {
namespace {

using carve_test::Bytes;
using carve_test::Fixtures;

// The offset of the first marker FF m at or after `from` outside segments (a plain byte search).
size_t find_marker(const Bytes& b, uint8_t m, size_t from = 2) {
  for (size_t i = from; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == m) return i;
  }
  return std::string::npos;
}

TEST(JpegCheck, CompleteFilesFromTheEncoder) {
  for (const char* name : {"jpeg", "jpeg_restart", "jpeg_420", "jpeg_gray", "jpeg_big", "jpeg_thumb"}) {
    const Bytes& b = Fixtures::get()[name];
    ASSERT_FALSE(b.empty()) << name;
    EXPECT_EQ(jpeg_completeness(b), JpegCompleteness::Complete) << name;
    // Bytes after the end marker do not matter.
    Bytes more = b;
    more.resize(b.size() + 100, 0x55);
    EXPECT_EQ(jpeg_completeness(more), JpegCompleteness::Complete) << name;
  }
}

TEST(JpegCheck, BrokenAndUndecidableCases) {
  const auto& fx = Fixtures::get();
  const Bytes& base = fx["jpeg"];
  const Bytes& rst = fx["jpeg_restart"];
  const size_t sos = find_marker(base, 0xDA);
  const size_t dht = find_marker(base, 0xC4);
  const size_t sof = find_marker(base, 0xC0);
  ASSERT_NE(sos, std::string::npos);
  ASSERT_NE(dht, std::string::npos);

  struct Case {
    const char* what;
    Bytes bytes;
    JpegCompleteness want;
  };
  std::vector<Case> cases;
  cases.push_back({"progressive frame", fx["jpeg_progressive"], JpegCompleteness::Undecided});
  cases.push_back({"no start marker", Bytes(base.begin() + 1, base.end()), JpegCompleteness::Undecided});
  {
    Bytes b(base.begin(), base.begin() + static_cast<ptrdiff_t>(sos + (base.size() - sos) / 2));
    cases.push_back({"cut inside the scan data", b, JpegCompleteness::Incomplete});
  }
  {
    Bytes b(base.begin(), base.end() - 2);
    b.insert(b.end(), {0x12, 0x34, 0xFF, 0xD9});
    cases.push_back({"bytes before the end marker", b, JpegCompleteness::Incomplete});
  }
  {
    Bytes b(base.begin(), base.end() - 2);
    b.insert(b.end(), {0xFF, 0xD0, 0xFF, 0xD9});
    cases.push_back({"restart marker after the last MCU", b, JpegCompleteness::Incomplete});
  }
  {
    Bytes b = rst;
    const size_t r0 = find_marker(b, 0xD0, find_marker(b, 0xDA));
    ASSERT_NE(r0, std::string::npos);
    b[r0 + 1] = 0xD3;
    cases.push_back({"wrong restart number", b, JpegCompleteness::Complete});
    Bytes gone = rst;
    gone.erase(gone.begin() + static_cast<ptrdiff_t>(r0), gone.begin() + static_cast<ptrdiff_t>(r0 + 2));
    cases.push_back({"missing restart marker", gone, JpegCompleteness::Incomplete});
  }
  {
    Bytes b = base;
    b[dht + 4] = 0x20;  // table class 2
    cases.push_back({"Huffman table class 2", b, JpegCompleteness::Undecided});
  }
  {
    // A DHT segment declaring 257 values.
    Bytes seg = {0xFF, 0xC4};
    carve_test::put_be(seg, 2 + 17 + 257, 2);
    seg.push_back(0x00);
    for (int l = 1; l <= 16; ++l) seg.push_back(l == 16 ? 2 : (l == 9 ? 255 : 0));
    seg.resize(seg.size() + 257, 0);
    Bytes b(base.begin(), base.begin() + static_cast<ptrdiff_t>(dht));
    b.insert(b.end(), seg.begin(), seg.end());
    b.insert(b.end(), base.begin() + static_cast<ptrdiff_t>(dht), base.end());
    cases.push_back({"257 Huffman values", b, JpegCompleteness::Undecided});
  }
  {
    Bytes b = base;
    b[sos + 5] = 0x77;  // first scan selector: no such component
    cases.push_back({"scan names an unknown component", b, JpegCompleteness::Undecided});
  }
  {
    // The frame header moved after the scan header.
    Bytes b(base.begin(), base.begin() + static_cast<ptrdiff_t>(sof));
    const size_t sof_len = (base[sof + 2] << 8 | base[sof + 3]) + 2;
    b.insert(b.end(), base.begin() + static_cast<ptrdiff_t>(sof + sof_len), base.end());
    cases.push_back({"scan before any frame", b, JpegCompleteness::Undecided});
  }
  cases.push_back({"several scans", fx["jpeg_multiscan"], JpegCompleteness::Incomplete});

  for (const Case& c : cases) EXPECT_EQ(jpeg_completeness(c.bytes), c.want) << c.what;
}

TEST(JpegCheck, SingleComponentScanCountsItsOwnBlocks) {
  // 64 x 48 at 2x2,1x1,1x1: 12 MCUs of the frame, 48 luma blocks.
  const Bytes& b = Fixtures::get()["jpeg_420"];
  auto h = parse_jpeg_header(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(mcu_count(*h), 12u);
  h->scan_count = 1;
  h->scan[0].frame_index = 0;
  EXPECT_EQ(mcu_count(*h), 48u);
  h->scan[0].frame_index = 1;
  EXPECT_EQ(mcu_count(*h), 12u);
}

// A decoder resumed from a checkpoint on the bytes from its index on decodes
// exactly like one that never stopped.
TEST(JpegCheck, CheckpointsResumeOnOtherBytes) {
  const Bytes& b = Fixtures::get()["jpeg_big"];
  auto h = parse_jpeg_header(b);
  ASSERT_TRUE(h);
  const uint64_t n = mcu_count(*h);
  McuDecoder whole(*h, b, h->data_start, n);
  std::vector<DecoderCheckpoint> cps;
  while (whole.counter() < n) {
    if (whole.counter() % 97 == 0) cps.push_back(whole.checkpoint());
    ASSERT_TRUE(whole.decode_mcu());
  }
  const uint64_t end = whole.byte_index();
  for (const DecoderCheckpoint& cp : cps) {
    const std::span<const uint8_t> rest = std::span(b).subspan(static_cast<size_t>(cp.byte_index));
    McuDecoder d(*h, rest, 0, n);
    d.restore(cp, rest);
    while (d.counter() < n) ASSERT_TRUE(d.decode_mcu());
    EXPECT_EQ(d.byte_index() + cp.byte_index, end);
  }
}

TEST(JpegCheck, HeaderParseAsksForMoreBytesOnlyWhenCut) {
  const Bytes& b = Fixtures::get()["jpeg"];
  JpegHeader h;
  const size_t sos = find_marker(b, 0xDA);
  EXPECT_EQ(parse_jpeg_header(std::span(b).subspan(0, sos + 4), false, h), HeaderVerdict::NeedMore);
  EXPECT_EQ(parse_jpeg_header(std::span(b).subspan(0, sos + 4), true, h), HeaderVerdict::Fail);
  EXPECT_EQ(parse_jpeg_header(std::span(b).subspan(0, sos + 20), false, h), HeaderVerdict::Ok);
  Bytes bad = b;
  bad[2] = 0x00;
  EXPECT_EQ(parse_jpeg_header(std::span(bad).subspan(0, 10), false, h), HeaderVerdict::Fail);
}

// The one-look-up path for AC coefficients agrees bit for bit with decoding
// each code and its magnitude on its own: the same MCUs decode, stopping at
// the same bit, on whole photos and on photos with bytes changed or cut.
TEST(JpegCheck, FastCoefficientsAgreeWithTheLongWay) {
  const auto& fx = Fixtures::get();
  auto trace = [](const JpegHeader& h, const Bytes& b) {
    std::vector<uint64_t> out;
    McuDecoder d(h, b, h.data_start, mcu_count(h));
    while (d.decode_mcu()) {
      const DecoderCheckpoint cp = d.checkpoint();
      out.push_back(cp.byte_index << 8 | cp.bits_left);
    }
    const DecoderCheckpoint cp = d.checkpoint();
    out.push_back(d.counter());
    out.push_back(cp.byte_index << 8 | cp.bits_left);
    out.push_back(cp.current_bits);
    out.push_back(d.hit_end());
    return out;
  };
  int variants = 0;
  for (const char* name : {"jpeg", "jpeg_restart", "jpeg_420", "jpeg_gray", "jpeg_big"}) {
    const Bytes& base = fx[name];
    const auto parsed = parse_jpeg_header(base);
    ASSERT_TRUE(parsed) << name;
    std::vector<Bytes> inputs = {base};
    const Bytes noise = testing::pseudo_random_bytes(64, 9);
    for (size_t k = 0; k < 12; ++k) {
      const size_t at = parsed->data_start + (base.size() - parsed->data_start) * (k + 1) / 14;
      Bytes flipped = base;
      flipped[at] ^= static_cast<uint8_t>(1u << (k % 8));
      inputs.push_back(flipped);
      Bytes smeared = base;
      std::copy(noise.begin(), noise.begin() + 16 + static_cast<ptrdiff_t>(k), smeared.begin() + static_cast<ptrdiff_t>(at));
      inputs.push_back(smeared);
      inputs.emplace_back(base.begin(), base.begin() + static_cast<ptrdiff_t>(at));
    }
    for (const Bytes& b : inputs) {
      JpegHeader fast = *parsed;
      JpegHeader slow = *parsed;
      for (auto& t : slow.tables) t.ac_fast.fill(0);
      EXPECT_EQ(trace(fast, b), trace(slow, b)) << name << " variant " << variants;
      ++variants;
    }
  }
  EXPECT_EQ(variants, 5 * 37);
}

}  // namespace
}  // namespace kd
