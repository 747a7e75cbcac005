#include "carve/jpeg_frag.h"

#include <gtest/gtest.h>

#include "testing/carve_fixtures.h"
#include "carve/jpeg.h"

namespace kd {
namespace {

using carve_test::Bytes;
using carve_test::Fixtures;

std::optional<JpegFragments> reassemble(const Bytes& img, uint64_t start, uint64_t total) {
  MemoryReader r(img);
  return reassemble_bifragment_jpeg(r, start, total);
}

Bytes joined(const Bytes& img, uint64_t start, const JpegFragments& f) {
  Bytes out(img.begin() + static_cast<ptrdiff_t>(start), img.begin() + static_cast<ptrdiff_t>(start + f.first_len));
  out.insert(out.end(), img.begin() + static_cast<ptrdiff_t>(f.second_offset),
             img.begin() + static_cast<ptrdiff_t>(f.second_offset + f.second_len));
  return out;
}

TEST(TwoFragmentJpeg, FindsTheSecondPieceByteExact) {
  const Bytes& jpeg = Fixtures::get()["jpeg_big"];
  ASSERT_GT(jpeg.size(), 40'000u);
  const uint64_t start = 12 * 4096;
  const Bytes img = carve_test::two_fragment_image(jpeg, start, 8192, 90'112, 400'000);
  const auto f = reassemble(img, start, img.size());
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (JpegFragments{8192, start + 90'112, jpeg.size() - 8192}));
  EXPECT_EQ(joined(img, start, *f), jpeg);
  EXPECT_EQ(jpeg_completeness(joined(img, start, *f)), JpegCompleteness::Complete);
  // The same answer again, and with a larger bound (the recovery passes the
  // volume's length where the scan passed its range).
  EXPECT_EQ(reassemble(img, start, img.size()), f);
  Bytes longer = img;
  longer.resize(img.size() + 3'000'000, 0);
  EXPECT_EQ(reassemble(longer, start, longer.size()), f);

  // A decoy that continues the decoding for a while sits before the true
  // second piece: its full decode fails, and the search goes on to the true one.
  Bytes decoyed = img;
  std::copy(jpeg.begin() + 8192, jpeg.begin() + 8192 + 3000, decoyed.begin() + static_cast<ptrdiff_t>(start + 8192 + 4 * 4096));
  EXPECT_EQ(reassemble(decoyed, start, decoyed.size()), f);
}

TEST(TwoFragmentJpeg, GivesNothingWhenNoSecondPieceFits) {
  const auto& fx = Fixtures::get();
  const Bytes& jpeg = fx["jpeg_big"];
  const uint64_t start = 4096;
  struct Case {
    const char* what;
    Bytes img;
  };
  std::vector<Case> cases;
  {
    Bytes img = carve_test::marker_filler(200'000, 3);
    std::copy(jpeg.begin(), jpeg.end(), img.begin() + start);
    cases.push_back({"a complete photo", img});
  }
  cases.push_back({"a break before 4,096 bytes",
                   carve_test::two_fragment_image(jpeg, start, 2000, 90'112, 400'000)});
  {
    // The true continuation, but the end marker replaced.
    Bytes img = carve_test::two_fragment_image(jpeg, start, 8192, 90'112, 400'000);
    img[start + 90'112 + (jpeg.size() - 8192) - 1] = 0x00;
    cases.push_back({"no end marker after the last MCU", img});
  }
  cases.push_back({"a progressive photo", fx["jpeg_progressive"]});
  for (const Case& c : cases) {
    const uint64_t s = c.img == fx["jpeg_progressive"] ? 0 : start;
    EXPECT_EQ(reassemble(c.img, s, c.img.size()), std::nullopt) << c.what;
  }
  EXPECT_EQ(reassemble(jpeg, 10, 5), std::nullopt);  // start beyond the bound
}

}  // namespace
}  // namespace kd
