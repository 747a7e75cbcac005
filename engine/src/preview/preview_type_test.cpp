// What a preview may show: the size limits by name, the content types by
// their first bytes (inert types only), and the data URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "preview/preview_type.h"

namespace kd {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PreviewType, SizeLimitByExtension) {
  const struct {
    const char* name;
    uint64_t limit;
  } rows[] = {
      {"clip.mp4", kVideoPreviewLimit}, {"CLIP.MOV", kVideoPreviewLimit}, {"a.b.m4v", kVideoPreviewLimit},
      {".mov", kVideoPreviewLimit},     {"clip.mov.bak", kPreviewLimit},  {"mov", kPreviewLimit},
      {"clip.", kPreviewLimit},         {"", kPreviewLimit},              {"photo.jpg", kPreviewLimit},
      {"clip.mp4v", kPreviewLimit},
  };
  for (const auto& r : rows) EXPECT_EQ(preview_file_size_limit(r.name), r.limit) << r.name;
  EXPECT_EQ(kPreviewLimit, 8u * 1024 * 1024);
  EXPECT_EQ(kVideoPreviewLimit, 32u * 1024 * 1024);
}

TEST(PreviewType, SniffTable) {
  using namespace std::string_literals;
  const std::string utf8 = "naïve café, 日本語\n";
  const struct {
    const char* what;
    std::string data;
    const char* name;
    const char* type;  // nullptr: no preview
  } rows[] = {
      {"jpeg", "\xFF\xD8\xFF\xE0rest"s, "x.bin", "image/jpeg"},
      {"jpeg, two bytes", "\xFF\xD8"s, "x.jpg", nullptr},
      {"png", "\x89PNG\r\n\x1A\n"s, "x", "image/png"},
      {"png, seven bytes", "\x89PNG\r\n\x1A"s, "x.png", nullptr},
      {"gif87a", "GIF87a"s, "x", "image/gif"},
      {"gif89a", "GIF89a..."s, "x", "image/gif"},
      {"gif, other version", "GIF90a"s, "x.gif", nullptr},
      {"webp", "RIFF\x10\0\0\0WEBP"s, "x", "image/webp"},
      {"riff, not webp", "RIFF\x10\0\0\0WAVE"s, "x.webp", nullptr},
      {"bmp, two bytes", "BM"s, "x", "image/bmp"},
      {"pdf", "%PDF-1.7"s, "x", "application/pdf"},
      {"pdf, no dash", "%PDF1.7"s, "x.pdf", nullptr},
      {"mp4", "\0\0\0\x18" "ftypisom"s, "x", "video/mp4"},
      {"ftyp, eleven bytes", "\0\0\0\x18" "ftypiso"s, "x.mp4", nullptr},
      {"one byte", "B"s, "x.bmp", nullptr},
      {"one byte as text", "B"s, "x.txt", "text/plain"},
      {"utf-8 text", utf8, "notes.txt", "text/plain"},
      {"text, upper-case extension", utf8, "NOTES.TXT", "text/plain"},
      {"markdown", utf8, "readme.md", "text/plain"},
      {"csv", "a,b\n1,2\n"s, "t.csv", "text/plain"},
      {"log", "line\n"s, "t.log", "text/plain"},
      {"json", "{\"a\":1}"s, "t.json", "text/plain"},
      {"text under ini", utf8, "notes.ini", nullptr},
      {"text without extension", utf8, "notes", nullptr},
      {"empty read as text", ""s, "gone.txt", "text/plain"},
      {"empty read", ""s, "gone.jpg", nullptr},
      {"utf-16 text", "t\0e\0x\0t\0"s, "wide.txt", nullptr},
      {"invalid utf-8", "caf\xE9"s, "latin1.txt", nullptr},
      {"surrogate in utf-8", "\xED\xA0\x80"s, "s.txt", nullptr},
      // Markup never gets a type of its own: as a text name it is shown as text.
      {"html", "<html><script>alert(1)</script></html>"s, "page.html", nullptr},
      {"svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"s, "d.svg", nullptr},
      {"xml", "<?xml version='1.0'?><a/>"s, "d.xml", nullptr},
      {"html under a text name", "<html></html>"s, "page.txt", "text/plain"},
      // The signature wins over the name.
      {"jpeg named txt", "\xFF\xD8\xFF"s, "x.txt", "image/jpeg"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto type = sniff_preview_type(bytes(r.data), r.name);
    if (!r.type) {
      EXPECT_FALSE(type) << *type;
    } else {
      ASSERT_TRUE(type);
      EXPECT_EQ(*type, r.type);
    }
  }
}

// A text cut at the size limit may end inside a character; that alone does
// not make it unshowable.
TEST(PreviewType, TextCutInsideACharacter) {
  const std::string text = "Grüße aus 日本";  // ends with a three-byte character
  for (size_t cut = 1; cut < 3; ++cut) {
    const auto b = bytes(std::string_view(text).substr(0, text.size() - cut));
    EXPECT_FALSE(sniff_preview_type(b, "a.txt", false)) << cut;
    EXPECT_EQ(sniff_preview_type(b, "a.txt", true).value_or(""), "text/plain") << cut;
  }
  // Damage before the end is still damage.
  EXPECT_FALSE(sniff_preview_type(bytes("caf\xE9 ok"), "a.txt", true));
  EXPECT_FALSE(sniff_preview_type(bytes("ok\xE6\x97"), "a.ini", true));
}

TEST(PreviewType, DataUrl) {
  EXPECT_EQ(preview_data_url("image/png", std::vector<uint8_t>{1, 2, 3, 4}), "data:image/png;base64,AQIDBA==");
  EXPECT_EQ(preview_data_url("text/plain", {}), "data:text/plain;base64,");
}

}  // namespace
}  // namespace kd
