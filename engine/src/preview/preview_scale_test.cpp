// Photos scaled for their previews: made by cjpeg, scaled, and read back by
// djpeg (an oracle apart from our decoder): the size fits the box, the
// picture is the photo's (its four coloured quarters where they belong),
// upright by its EXIF orientation; what cannot be decoded within bounds
// gives nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "preview/preview_scale.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using Bytes = std::vector<uint8_t>;

struct Rgb {
  int r, g, b;
};
// The photo's quarters: red, green / blue, white.
constexpr Rgb kQuarter[2][2] = {{{220, 30, 30}, {30, 200, 40}}, {{30, 40, 220}, {240, 240, 240}}};

std::string quarters_ppm(int w, int h) {
  std::string s = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = kQuarter[y * 2 / h][x * 2 / w];
      s += static_cast<char>(c.r), s += static_cast<char>(c.g), s += static_cast<char>(c.b);
    }
  }
  return s;
}

// A JPEG of the quarters made by cjpeg with the given options; empty (and
// the test skipped by the caller) without the tool.
Bytes make_photo(int w, int h, const std::string& options = "") {
  testing::TempDir d;
  testing::write_file(d / "p.ppm", quarters_ppm(w, h));
  const auto r = testing::run_command("cjpeg -quality 90 " + options + " " + testing::shell_quote((d / "p.ppm").string()) +
                                          " > " + testing::shell_quote((d / "p.jpg").string()),
                                      60);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.exit_code == 0 ? testing::read_file(d / "p.jpg") : Bytes{};
}

// The picture as djpeg decodes it: width, height and RGB pixels.
struct Picture {
  int width = 0, height = 0;
  Bytes rgb;
  Rgb at(double fx, double fy) const {
    const int x = std::min(width - 1, int(fx * width)), y = std::min(height - 1, int(fy * height));
    const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};
std::optional<Picture> djpeg(const Bytes& jpeg) {
  testing::TempDir d;
  testing::write_file(d / "in.jpg", jpeg);
  const auto r = testing::run_command("djpeg -pnm " + testing::shell_quote((d / "in.jpg").string()) + " > " +
                                          testing::shell_quote((d / "out.ppm").string()),
                                      60);
  if (r.exit_code != 0) return std::nullopt;
  const Bytes ppm = testing::read_file(d / "out.ppm");
  Picture p;
  int maxval = 0, used = 0;
  if (std::sscanf(reinterpret_cast<const char*>(ppm.data()), "P6 %d %d %d%n", &p.width, &p.height, &maxval, &used) != 3) return std::nullopt;
  p.rgb.assign(ppm.begin() + used + 1, ppm.end());
  if (p.rgb.size() != size_t(p.width) * p.height * 3) return std::nullopt;
  return p;
}

bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40; }
std::string text(Rgb c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); }

// An APP1 segment with an EXIF orientation, put after the SOI.
Bytes with_orientation(const Bytes& jpeg, int orientation, bool little_endian) {
  Bytes tiff = little_endian ? Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0}
                             : Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0};
  tiff[little_endian ? 18 : 19] = static_cast<uint8_t>(orientation);
  tiff.insert(tiff.end(), {0, 0, 0, 0});  // no next IFD
  Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  const size_t len = app1.size() + 2;
  Bytes out = {0xFF, 0xD8, 0xFF, 0xE1, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST(PreviewScale, FitsTheBoxAndKeepsThePicture) {
  KD_REQUIRE_TOOL("cjpeg");
  KD_REQUIRE_TOOL("djpeg");
  const struct {
    const char* what;
    std::string options;
    PreviewBox box;
    int width, height;  // expected
  } cases[] = {
      {"baseline 4:2:0 into a wide box", "", {400, 200}, 267, 200},
      {"baseline into a tall box", "", {300, 900}, 300, 225},
      {"progressive", "-progressive", {250, 250}, 250, 188},
      {"full chroma, barely larger than the box", "-sample 1x1", {1500, 1200}, 1500, 1125},
      {"grayscale", "-grayscale", {160, 160}, 160, 120},
      {"restart markers", "-restart 1", {100, 100}, 100, 75},
      // An eighth (200 × 150) is 96 % of the fitted 208 × 156: sent at
      // that size; at 80 % (the progressive case above) it is not.
      {"an eighth nearly fits", "", {208, 156}, 200, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes photo = make_photo(1600, 1200, c.options);
    ASSERT_FALSE(photo.empty());
    const auto scaled = scale_jpeg_to_box(photo, c.box);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width, uint32_t(c.width));
    EXPECT_EQ(scaled->height, uint32_t(c.height));
    EXPECT_LT(scaled->jpeg.size(), photo.size());
    const auto pic = djpeg(scaled->jpeg);
    ASSERT_TRUE(pic) << "djpeg cannot read the scaled picture";
    EXPECT_EQ(pic->width, c.width);
    EXPECT_EQ(pic->height, c.height);
    for (int qy = 0; qy < 2; ++qy) {
      for (int qx = 0; qx < 2; ++qx) {
        Rgb want = kQuarter[qy][qx];
        if (c.options == "-grayscale") {
          const int l = (want.r * 299 + want.g * 587 + want.b * 114) / 1000;
          want = {l, l, l};
        }
        const Rgb got = pic->at(0.25 + 0.5 * qx, 0.25 + 0.5 * qy);
        EXPECT_TRUE(near(got, want)) << "quarter " << qx << "," << qy << ": " << text(got) << " for " << text(want);
      }
    }
  }
}

TEST(PreviewScale, TurnsThePhotoUprightByItsOrientation) {
  KD_REQUIRE_TOOL("cjpeg");
  KD_REQUIRE_TOOL("djpeg");
  const Bytes photo = make_photo(800, 400);
  ASSERT_FALSE(photo.empty());
  // For each orientation, the stored quarter shown at the top left and at
  // the top right (EXIF: the stored picture is turned or mirrored so).
  const struct {
    int orientation;
    int tl_y, tl_x, tr_y, tr_x;
  } cases[] = {
      {1, 0, 0, 0, 1}, {2, 0, 1, 0, 0}, {3, 1, 1, 1, 0}, {4, 1, 0, 1, 1},
      {5, 0, 0, 1, 0}, {6, 1, 0, 0, 0}, {7, 1, 1, 0, 1}, {8, 0, 1, 1, 1},
  };
  for (bool le : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("orientation " + std::to_string(c.orientation) + (le ? " (II)" : " (MM)"));
      const auto scaled = scale_jpeg_to_box(with_orientation(photo, c.orientation, le), {200, 200});
      ASSERT_TRUE(scaled);
      const bool turned = c.orientation >= 5;
      EXPECT_EQ(scaled->width, turned ? 100u : 200u);
      EXPECT_EQ(scaled->height, turned ? 200u : 100u);
      const auto pic = djpeg(scaled->jpeg);
      ASSERT_TRUE(pic);
      EXPECT_EQ(pic->width, int(scaled->width));
      EXPECT_TRUE(near(pic->at(0.25, 0.25), kQuarter[c.tl_y][c.tl_x])) << text(pic->at(0.25, 0.25));
      EXPECT_TRUE(near(pic->at(0.75, 0.25), kQuarter[c.tr_y][c.tr_x])) << text(pic->at(0.75, 0.25));
    }
  }
}

TEST(PreviewScale, GivesNothingWhereTheFileIsTheBetterPreviewOrCannotBeRead) {
  KD_REQUIRE_TOOL("cjpeg");
  const Bytes photo = make_photo(640, 480);
  ASSERT_FALSE(photo.empty());
  // Already inside the box.
  EXPECT_FALSE(scale_jpeg_to_box(photo, {640, 480}));
  EXPECT_FALSE(scale_jpeg_to_box(make_photo(64, 48), {200, 200}));
  // Not a JPEG, a JPEG's head alone, an empty box.
  EXPECT_FALSE(scale_jpeg_to_box(testing::pseudo_random_bytes(50'000, 3), {100, 100}));
  EXPECT_FALSE(scale_jpeg_to_box(Bytes(photo.begin(), photo.begin() + 200), {100, 100}));
  EXPECT_FALSE(scale_jpeg_to_box(photo, {0, 100}));
  EXPECT_FALSE(scale_jpeg_to_box({}, {100, 100}));

  // A photo cut short still shows what it holds, the rest filled in.
  const Bytes cut(photo.begin(), photo.begin() + photo.size() / 2);
  const auto half = scale_jpeg_to_box(cut, {320, 320});
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, 320u);
  EXPECT_EQ(half->height, 240u);
}

// The SOF's height and width set to claim a huge picture.
Bytes claiming(Bytes jpeg, uint16_t w, uint16_t h) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = uint8_t(h >> 8), jpeg[i + 6] = uint8_t(h);
      jpeg[i + 7] = uint8_t(w >> 8), jpeg[i + 8] = uint8_t(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF";
  return jpeg;
}

TEST(PreviewScale, HostilePhotosStayWithinBounds) {
  KD_REQUIRE_TOOL("cjpeg");
  // A progressive photo claiming 60000 × 60000 pixels would need gigabytes
  // of coefficients: refused by the decoder's memory bound, at once.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(scale_jpeg_to_box(claiming(make_photo(64, 48, "-progressive"), 60000, 60000), {800, 600}));
  // A baseline one is decoded row by row (little memory): its few real rows
  // and the filled rest, averaged into the box; past 200 megapixels it is
  // not decoded at all (each block is read, whatever the scale).
  const auto big = scale_jpeg_to_box(claiming(make_photo(64, 48), 12000, 12000), {800, 600});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width, 600u);
  EXPECT_EQ(big->height, 600u);
  EXPECT_FALSE(scale_jpeg_to_box(claiming(make_photo(64, 48), 30000, 30000), {800, 600}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));

  // A progressive file of more scans than a photo has: its last scan
  // repeated (each repeat a bogus progression libjpeg warns of and goes on).
  const Bytes progressive = make_photo(64, 48, "-grayscale -progressive");
  ASSERT_FALSE(progressive.empty());
  EXPECT_TRUE(scale_jpeg_to_box(progressive, {32, 32}));
  size_t last_scan = progressive.size() - 2;
  while (last_scan > 2 && !(progressive[last_scan] == 0xFF && progressive[last_scan + 1] == 0xDA)) --last_scan;
  const Bytes scan(progressive.begin() + last_scan, progressive.end() - 2);
  Bytes many(progressive.begin(), progressive.end() - 2);
  for (int i = 0; i < kScaleScanLimit + 100; ++i) many.insert(many.end(), scan.begin(), scan.end());
  many.insert(many.end(), {0xFF, 0xD9});
  EXPECT_FALSE(scale_jpeg_to_box(many, {32, 32}));
}

TEST(PreviewScale, ExifOrientation) {
  const auto seg = [](Bytes tiff) {
    Bytes b = {'E', 'x', 'i', 'f', 0, 0};
    b.insert(b.end(), tiff.begin(), tiff.end());
    return b;
  };
  const Bytes le6 = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  const Bytes be8 = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0};
  Bytes bad_value = le6;
  bad_value[18] = 9;
  Bytes long_type = le6;
  long_type[12] = 4;
  Bytes beyond = le6;
  beyond[4] = 200;  // IFD0 past the end
  Bytes many = le6;
  many[8] = 0xFF, many[9] = 0xFF;  // more entries than the segment holds
  many[10] = 0x10;                 // and the first is another tag
  Bytes other_tag = le6;
  other_tag[10] = 0x10;
  const struct {
    const char* what;
    Bytes app1;
    int want;
  } cases[] = {
      {"little-endian 6", seg(le6), 6},
      {"big-endian 8", seg(be8), 8},
      {"value out of range", seg(bad_value), 1},
      {"not a SHORT", seg(long_type), 1},
      {"IFD past the end", seg(beyond), 1},
      {"entries past the end", seg(many), 1},
      {"no orientation tag", seg(other_tag), 1},
      {"XMP, not EXIF", Bytes{'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e'}, 1},
      {"too short", Bytes{'E', 'x', 'i', 'f', 0, 0, 'I', 'I'}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(exif_orientation(c.app1), c.want) << c.what;
}

TEST(PreviewScale, BoxSidesAreBounded) {
  const PreviewBox b = clamp_preview_box(0, 1u << 30);
  EXPECT_EQ(b.width, kMinPreviewSide);
  EXPECT_EQ(b.height, kMaxPreviewSide);
  EXPECT_EQ(clamp_preview_box(896, 560).width, 896u);
}

}  // namespace
}  // namespace kd
