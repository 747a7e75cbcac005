// File-type icons: the extension cleaning, the PNG encoding (decoded again by
// libpng, its chunks and compression checked byte by byte), and the icon of
// the desktop's theme drawn from its own file.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>

#include "common/crypto.h"
#include "platform/file_icon.h"
#include "preview/file_type_icon.h"

namespace kd {
namespace {

using Bytes = std::vector<uint8_t>;

// The RGBA pixels libpng decodes from a PNG, with its size.
struct Image {
  uint32_t width = 0, height = 0;
  Bytes rgba;
};
// The version must be set on a zeroed struct before libpng will read. The format is chosen between
// the two calls: PNG_IMAGE_SIZE depends on it, and libpng converts whatever the file holds to
// 8-bit RGBA.
std::optional<Image> png_decode(const Bytes& png) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Image out{img.width, img.height, Bytes(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}
// The same decoding from a path, so a theme file of any PNG colour type can be compared with RGBA
// pixels.
std::optional<Image> png_file_decode(const std::string& path) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Image out{img.width, img.height, Bytes(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// One PNG chunk without its length and CRC fields.
struct Chunk {
  std::string type;
  Bytes data;
};
// Starts after the 8-byte signature and steps by 12 bytes (length, type and CRC) plus the data. A
// chunk that would run past the end stops the walk, so a truncated file gives fewer chunks rather
// than a read out of bounds.
std::vector<Chunk> chunks(const Bytes& png) {
  std::vector<Chunk> out;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 | png[at + 3];
    if (at + 12 + len > png.size()) break;
    out.push_back({std::string(png.begin() + static_cast<long>(at + 4), png.begin() + static_cast<long>(at + 8)),
                   Bytes(png.begin() + static_cast<long>(at + 8), png.begin() + static_cast<long>(at + 8 + len))});
    at += 12 + len;
  }
  return out;
}

TEST(FileTypeIcon, ExtensionCleaning) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {".PDF", "PDF"},          {"PDF", "PDF"},       {"pdf", "pdf"},        {"tar.gz", "targz"},
      {"abcdefghijklmnopqrst", "abcdefghijklmnop"},   {"", ""},              {".", ""},
      {"日本", ""},             {"é1", "1"},          {" m p-3_ ", "mp3"},   {"..\\..//x", "x"},
  };
  // Non-ASCII characters vanish whole, since every byte of their UTF-8 form lies outside the kept
  // ranges. The 20-letter input is cut to 16.
  for (const auto& r : rows) EXPECT_EQ(clean_icon_extension(r.in), r.out) << r.in;
  // Nothing usable: no icon, without asking the desktop.
  for (const char* e : {"", ".", "日本", "--"}) EXPECT_FALSE(file_type_icon_data_url(e)) << e;
}

TEST(FileTypeIcon, PngEncoding) {
  Bytes px(32 * 32 * 4);
  // i * 7 alone repeats every 256 bytes, which is two rows. The term that grows by 13 per 128-byte
  // row makes all 32 rows differ, so swapped or repeated rows would show.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + (i >> 7) * 13);
  // Clears the alpha of the first 16 pixels but keeps their colours, which the full comparison
  // below expects back unchanged.
  for (size_t i = 3; i < 64; i += 4) px[i] = 0;  // some transparent pixels stay as they are
  auto png = encode_icon_png(px);
  ASSERT_TRUE(png);

  auto img = png_decode(*png);
  ASSERT_TRUE(img) << "libpng refused the image";
  EXPECT_EQ(img->width, 32u);
  EXPECT_EQ(img->height, 32u);
  EXPECT_EQ(img->rgba, px);

  EXPECT_EQ(Bytes(png->begin(), png->begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  const auto cs = chunks(*png);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].type, "IHDR");
  EXPECT_EQ(cs[0].data, (Bytes{0, 0, 0, 32, 0, 0, 0, 32, 8, 6, 0, 0, 0}));
  EXPECT_EQ(cs[1].type, "IDAT");
  EXPECT_EQ(cs[2].type, "IEND");
  EXPECT_TRUE(cs[2].data.empty());
  // zlib's fastest level, and every row filtered with Sub.
  ASSERT_GE(cs[1].data.size(), 2u);
  EXPECT_EQ(cs[1].data[0], 0x78);
  EXPECT_EQ(cs[1].data[1], 0x01);
  // Each row is one filter byte and 128 pixel bytes, 4,128 in all. The buffer has exactly that
  // size: longer data makes uncompress fail, and shorter data shows in raw_len.
  Bytes raw(32 * 129);
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_len, cs[1].data.data(), cs[1].data.size()), Z_OK);
  ASSERT_EQ(raw_len, raw.size());
  for (size_t y = 0; y < 32; ++y) EXPECT_EQ(raw[y * 129], 1) << "row " << y;
  // Past the filter byte and the first pixel: the second pixel's red, 28 - 0 = 28 with this
  // pattern.
  EXPECT_EQ(raw[1 + 4], static_cast<uint8_t>(px[4] - px[0]));

  // One byte short of a full image.
  EXPECT_FALSE(encode_icon_png(Bytes(4095)));
}

TEST(FileTypeIcon, DrawnFromTheThemesFile) {
  auto icon = platform::file_type_icon("file.txt");
  ASSERT_TRUE(icon) << "no icon for text files: is an icon theme installed (adwaita-icon-theme)?";
  ASSERT_FALSE(icon->source.empty());
  // The theme's own file, decoded by libpng, is what was drawn.
  if (icon->source.size() > 4 && icon->source.substr(icon->source.size() - 4) == ".png") {
    auto file = png_file_decode(icon->source);
    ASSERT_TRUE(file) << icon->source;
    // Pixels can be compared one for one only when the file has the icon's own size.
    if (file->width == 32 && file->height == 32) {
      EXPECT_EQ(Bytes(icon->rgba.begin(), icon->rgba.end()), file->rgba) << icon->source;
    }
  }
  bool visible = false;
  // Every fourth byte from index 3 is an alpha value; one that is not zero is enough.
  for (size_t i = 3; i < icon->rgba.size(); i += 4) visible = visible || icon->rgba[i] != 0;
  EXPECT_TRUE(visible);

  // The command's answer carries exactly those pixels.
  auto url = file_type_icon_data_url(".TXT");
  ASSERT_TRUE(url);
  const std::string prefix = "data:image/png;base64,";
  // A search from the end limited to position 0, so it matches only at the start.
  ASSERT_EQ(url->rfind(prefix, 0), 0u);
  Bytes png;
  ASSERT_TRUE(base64_decode(url->substr(prefix.size()), png));
  auto img = png_decode(png);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->rgba, Bytes(icon->rgba.begin(), icon->rgba.end()));
}

}  // namespace
}  // namespace kd
