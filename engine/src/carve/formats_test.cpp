#include "carve/formats.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/carve_fixtures.h"

namespace kd {
namespace {

using carve_test::Bytes;
using carve_test::Fixtures;

// The length a carver decides for a file at offset 0 of a range of `total`
// bytes, accepted only when it fits the range (as the carving loop accepts).
std::optional<uint64_t> decide(const CarveFormat& c, const Bytes& range, uint64_t total) {
  std::optional<uint64_t> len;
  if (c.uses_window()) {
    const uint64_t window = std::min<uint64_t>(c.window, total);
    len = c.find_end(std::span<const uint8_t>(range).subspan(0, static_cast<size_t>(window)));
  } else {
    MemoryReader r(range);
    len = c.measure(r, 0, total);
  }
  if (!len || *len == 0 || *len > total) return std::nullopt;
  return len;
}

// The row of a key; the fixtures are named by the rows' keys.
const CarveFormat& format(const std::string& key) {
  const CarveFormat* f = carve_format(key);
  EXPECT_NE(f, nullptr) << key;
  return f ? *f : carve_formats().front();
}

enum class Cut { None, Prefix };

struct FormatCase {
  std::string fixture;
  std::function<void(Bytes&)> spoil;  // makes the carver refuse the file
  Cut truncated;                      // a file cut to three quarters: nothing, or a carve within the cut
  size_t unclaimed_tail = 0;          // bytes after the format's end mark
  std::function<uint64_t(const Bytes&)> cut_at = nullptr;  // default: three quarters
};

size_t id3_end(const Bytes& b) {
  return 10 + ((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F));
}

size_t find(const Bytes& b, const std::string& text, size_t from = 0) {
  const Bytes s(text.begin(), text.end());
  auto it = std::search(b.begin() + static_cast<ptrdiff_t>(from), b.end(), s.begin(), s.end());
  return it == b.end() ? std::string::npos : static_cast<size_t>(it - b.begin());
}
size_t rfind(const Bytes& b, const std::string& text) {
  const Bytes s(text.begin(), text.end());
  auto it = std::find_end(b.begin(), b.end(), s.begin(), s.end());
  return it == b.end() ? std::string::npos : static_cast<size_t>(it - b.begin());
}

// The offset of frame k of a 128 kbit/s, 44.1 kHz MPEG-1 Layer III stream.
size_t mp3_frame_at(const Bytes& b, size_t first, int k) {
  size_t p = first;
  for (int i = 0; i < k; ++i) p += 417 + ((b[p + 2] >> 1) & 1);
  return p;
}

std::vector<FormatCase> format_cases() {
  using carve_test::set_be;
  using carve_test::set_le;
  return {
      {"jpeg", [](Bytes& b) { carve_test::set_be(b, 4, 1, 2); }, Cut::None},
      {"png", [](Bytes& b) { set_be(b, rfind(b, "IEND") - 4, 1, 4); }, Cut::None},
      {"gif", [](Bytes& b) { b.back() = 0x00; }, Cut::None},
      {"bmp", [](Bytes& b) { set_le(b, 26, 2, 2); }, Cut::None},  // two planes
      {"tiff_le", [](Bytes& b) {
         // The strip-offsets entry gets type 5 (rational).
         const size_t ifd = carve_test::carve_bytes_le32(b, 4);
         const size_t n = b[ifd] | (b[ifd + 1] << 8);
         for (size_t e = 0; e < n; ++e) {
           const size_t at = ifd + 2 + 12 * e;
           if ((b[at] | (b[at + 1] << 8)) == 273) set_le(b, at + 2, 5, 2);
         }
       }, Cut::None},
      {"tiff_be", [](Bytes& b) { set_be(b, 8 + 2 + 12 * 4 + 2, 5, 2); }, Cut::None},
      {"webp", [](Bytes& b) { b[11] = 'X'; }, Cut::None},
      {"pdf", [](Bytes& b) {
         for (size_t p; (p = find(b, "%%EOF")) != std::string::npos;) b[p] = '#';
       }, Cut::None},
      {"zip", [](Bytes& b) { set_le(b, rfind(b, std::string("PK\x05\x06", 4)) + 16, 1, 4); }, Cut::None},
      {"mp4", [](Bytes& b) { b[find(b, "moov")] = 'f'; }, Cut::None},
      {"sqlite", [](Bytes& b) { set_be(b, 16, 768, 2); }, Cut::None},
      {"wav", [](Bytes& b) { b[11] = 'X'; }, Cut::None},
      {"7z", [](Bytes& b) { set_le(b, 12, ~0ull, 8); }, Cut::None},
      {"heic", [](Bytes& b) { std::memcpy(b.data() + 8, "isom", 4); }, Cut::Prefix},
      {"mkv", [](Bytes& b) { b[find(b, std::string("\x18\x53\x80\x67", 4))] = 0x19; }, Cut::None},
      // MP3: only three whole frames; a cut inside a frame leaves a frame
      // that runs past the range, and the stream is not carved.
      {"mp3_id3", [](Bytes& b) { b[mp3_frame_at(b, id3_end(b), 3)] = 0; }, Cut::None, 0,
       [](const Bytes& b) { return mp3_frame_at(b, id3_end(b), 12) + 200; }},
      {"mp3_bare", [](Bytes& b) { b[mp3_frame_at(b, 0, 3)] = 0; }, Cut::None, 0,
       [](const Bytes& b) { return mp3_frame_at(b, 0, 12) + 200; }},
      {"rar4", [](Bytes& b) { set_le(b, 7 + 5, 3, 2); }, Cut::None},
      {"rar5", [](Bytes& b) {
         for (int k = 0; k < 10; ++k) b[12 + static_cast<size_t>(k)] = 0xFF;
       }, Cut::None},
      {"flac", [](Bytes& b) { b[7] = 33; }, Cut::Prefix},
      {"cr2", [](Bytes& b) { set_le(b, 16 + 2 + 12 * 3 + 2, 5, 2); }, Cut::None},
      {"avi", [](Bytes& b) { b[11] = 'X'; }, Cut::None},
      {"aiff", [](Bytes& b) { b[11] = 'X'; }, Cut::None},
      {"cab", [](Bytes& b) { b[4] = 1; }, Cut::None},
      {"icns", [](Bytes& b) { b[8] = '-'; }, Cut::None},
  };
}

TEST(CarverTable, TwentyFiveFormatsInCarvingOrder) {
  const auto carvers = carve_formats();
  ASSERT_EQ(carvers.size(), 25u);
  const std::vector<std::string> names = {
      "jpeg", "png", "gif", "bmp", "tiff", "tiff", "webp", "pdf", "zip", "mp4", "sqlite", "wav", "7z",
      "heic", "mkv", "mp3", "mp3", "rar", "rar", "flac", "cr2", "avi", "aiff", "cab", "icns"};
  size_t longest = 0;
  for (size_t i = 0; i < carvers.size(); ++i) {
    EXPECT_EQ(carvers[i].name, names[i]) << i;
    longest = std::max(longest, carvers[i].magic().size());
    // Keys are unique and name their rows.
    EXPECT_EQ(carve_format(carvers[i].key), &carvers[i]) << i;
  }
  EXPECT_EQ(longest, 16u);
  EXPECT_EQ(longest_carve_magic(), 16u);
  EXPECT_EQ(carvers[9].header_offset, 4u);
  EXPECT_EQ(carvers[13].header_offset, 4u);
  EXPECT_EQ(carvers[10].extension, "db");
  // A window rule has its end finder, a walk its walk.
  for (const CarveFormat& f : carvers) {
    EXPECT_EQ(f.scan_end != nullptr, f.uses_window()) << f.key;
    EXPECT_EQ(f.walk != nullptr, !f.uses_window()) << f.key;
  }
}

// Every format: the real file is carved to its exact length with other data
// after it, a spoiled header is refused, and a file cut to three quarters is not
// carved past the cut.
TEST(CarverTable, AcceptsRejectsAndTruncatesEachFormat) {
  const auto& fx = Fixtures::get();
  const Bytes filler = testing::pseudo_random_bytes(8192, 99);
  for (const FormatCase& fc : format_cases()) {
    SCOPED_TRACE(fc.fixture);
    const Bytes& file = fx[fc.fixture];
    ASSERT_FALSE(file.empty()) << fx.failures_;
    const CarveFormat& c = format(fc.fixture);
    ASSERT_TRUE(std::equal(c.magic().begin(), c.magic().end(), file.begin() + static_cast<ptrdiff_t>(c.header_offset)));

    Bytes range = file;
    range.insert(range.end(), filler.begin(), filler.end());
    EXPECT_EQ(decide(c, range, range.size()), file.size() - fc.unclaimed_tail);

    Bytes spoiled = file;
    fc.spoil(spoiled);
    spoiled.insert(spoiled.end(), filler.begin(), filler.end());
    EXPECT_EQ(decide(c, spoiled, spoiled.size()), std::nullopt);

    const uint64_t cut = fc.cut_at ? fc.cut_at(file) : file.size() * 3 / 4;
    const auto t = decide(c, range, cut);
    if (fc.truncated == Cut::None) {
      EXPECT_EQ(t, std::nullopt);
    } else {
      ASSERT_TRUE(t.has_value());
      EXPECT_LE(*t, cut);
    }
  }
}

// A header that names its length is believed only when the rest of it is
// the format's own: a false start's "length" hides every file after it from
// the deep scan.  Each case changes a real file (or is the bytes after a
// magic found in programs and file-type databases); the length decided is
// the file's (accepted) or none.
TEST(CarverTable, LengthsAreTakenOnlyFromWholeHeaders) {
  using namespace std::string_literals;
  const auto& fx = Fixtures::get();
  using carve_test::set_le;
  using carve_test::set_be;
  const auto text = [](std::string magic, std::string rest) {
    const std::string t = magic + rest + std::string(64, ' ');
    return [t](Bytes& b) { b.assign(t.begin(), t.end()); };
  };
  // RAR 4's file header: marker 7, archive header 13, then the file's.
  constexpr size_t kFile = 20;
  const auto rar4_sum = [](Bytes& b, size_t at, size_t summed) {
    set_le(b, at, crc32(0L, b.data() + at + 2, static_cast<uInt>(summed - 2)) & 0xFFFF, 2);
  };
  struct Case {
    const char* carver;
    const char* change;
    std::function<void(Bytes&)> apply;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"rar4", "as made", [](Bytes&) {}, true},
      {"rar4", "a file header whose sum is wrong", [](Bytes& b) { b[kFile] ^= 1; }, false},
      {"rar4", "an archive header whose sum is wrong", [](Bytes& b) { b[7] ^= 1; }, false},
      {"rar4", "a file block where the archive header belongs",
       [&](Bytes& b) { b[9] = 0x74, rar4_sum(b, 7, 13); }, false},
      {"rar4", "a block of an unknown type", [&](Bytes& b) { b[kFile + 2] = 0x7C, rar4_sum(b, kFile, 41); }, false},
      // Old archivers summed a file header up to its name, not the salt after it.
      {"rar4", "a salt after the name, summed up to the name",
       [&](Bytes& b) {
         b.insert(b.begin() + kFile + 41, 8, 0x5A);
         set_le(b, kFile + 3, 0x8400, 2);
         set_le(b, kFile + 5, 49, 2);
         rar4_sum(b, kFile, 41);
       }, true},
      // A packed size of 4 GiB or more: the high half comes after the attributes.
      {"rar4", "a file of 4 GiB and more (its high half)",
       [&](Bytes& b) {
         Bytes high(8, 0);
         high[0] = 1;
         b.insert(b.begin() + kFile + 32, high.begin(), high.end());
         set_le(b, kFile + 3, 0x8100, 2);
         set_le(b, kFile + 5, 49, 2);
         rar4_sum(b, kFile, 49);
       }, false},
      {"rar4", "the bytes of a file-type database",
       text("Rar!\x1a\x07\x00"s, "\x00\x00\x73\x00\x00\x0d\x00RAR archive data"s),
       false},
      {"rar5", "as made", [](Bytes&) {}, true},
      {"rar5", "a header whose CRC is wrong", [](Bytes& b) { b[b.size() - 5] ^= 1; }, false},
      {"rar5", "the main header's CRC wrong", [](Bytes& b) { b[8] ^= 1; }, false},
      // Seen after the signature in a file-type table of a program: a walk
      // over sizes of zero and "data" fields that claimed 35 GB.
      {"rar5", "the bytes after a signature in a program",
       text("Rar!\x1a\x07\x01\x00"s,
            "\x00\xca\x9a\x3b\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x65\xcd\x1d"s),
       false},
      {"icns", "as made", [](Bytes&) {}, true},
      {"icns", "an element past the family's length",
       [](Bytes& b) { set_be(b, 12, b.size() - 4, 4); }, false},
      {"icns", "elements short of the length",
       [](Bytes& b) { set_be(b, 12, b.size() - 16, 4); }, false},
      {"icns", "an element type with a control byte", [](Bytes& b) { b[10] = 0x01; }, false},
      {"icns", "a JSON file naming an icon", text("icns", "\": \"image.icns\",\n        "), false},
      {"icns", "a source file's name", text("icns", ".c\0GdkPixbuf\0prepared_func"s), false},
      {"icns", "a message", text("icns", "' resource should be placed"), false},
      {"7z", "as made", [](Bytes&) {}, true},
      {"7z", "a start header whose CRC is wrong", [](Bytes& b) { b[20] ^= 1; }, false},
      {"7z", "a major version other than 0", [](Bytes& b) { b[6] = 1; }, false},
      {"sqlite", "as made", [](Bytes&) {}, true},
      {"sqlite", "payload fractions other than 64, 32, 32", [](Bytes& b) { b[21] = 63; }, false},
      {"sqlite", "a file-type database's text",
       text("SQLite format 3\0"s, "\x10\x00\x01\x01 SQLite 3.x database"s), false},
      {"cab", "as made", [](Bytes&) {}, true},
      {"cab", "a reserved field not zero", [](Bytes& b) { b[12] = 1; }, false},
      {"cab", "no folder", [](Bytes& b) { set_le(b, 26, 0, 2); }, false},
      {"cab", "the first file past the cabinet", [](Bytes& b) { set_le(b, 16, b.size(), 4); }, false},
      {"cab", "text", text("MSCF", "\0\0\0\0 Microsoft Cabinet archive data"s), false},
      {"mkv", "as made", [](Bytes&) {}, true},
      {"mkv", "a document type other than matroska or webm",
       [](Bytes& b) {
         const std::string_view doc = "matroska";
         b[static_cast<size_t>(std::search(b.begin(), b.end(), doc.begin(), doc.end()) - b.begin())] = 'n';
       }, false},
      {"mp4", "as made", [](Bytes&) {}, true},
      {"mp4", "a file type box of 8 KiB (brands are a few bytes)",
       [](Bytes& b) {
         const size_t ftyp = static_cast<size_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
         b.insert(b.begin() + static_cast<ptrdiff_t>(ftyp), 8192 - ftyp, 0);
         set_be(b, 0, 8192, 4);
       }, false},
      {"aiff", "as made", [](Bytes&) {}, true},
      {"aiff", "a form of 32 MiB that begins as text",
       text("FORM", "\x02\x00\x00\x00" "AIFF\x01 sound data (IFF)"s), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.carver) + ": " + c.change);
    const Bytes& real = fx[c.carver];
    ASSERT_FALSE(real.empty()) << fx.failures_;
    Bytes b = real;
    c.apply(b);
    const uint64_t length = b.size();
    b.resize(b.size() + 4096, 0);  // room after it
    EXPECT_EQ(decide(format(c.carver), b, b.size()), c.accepted ? std::optional<uint64_t>(length) : std::nullopt);
  }
}

// Edge rules of single formats, on small scripted bytes.
TEST(CarverTable, FormatEdgeRules) {
  const auto& fx = Fixtures::get();
  // RIFF forms: a size up to 16 MiB is taken as it stands; a larger one
  // needs the first chunk its form begins with (an AVI its header list, a
  // WebP an image or the extended header, a WAVE a four-letter chunk inside
  // the size, a format chunk of a format chunk's size).  Text that names the
  // formats (a file-type database), whose size of dots claims hundreds of
  // MiB, is none of them.
  {
    for (const auto& [name, text] : std::vector<std::pair<const char*, std::string>>{
             {"avi", std::string("RIFF....AVI LIST\0LHST\0GWSLatency:HST\0WGST\0EGST\0M", 48)},
             {"webp", std::string("RIFF....WEBPVP\0V8.GCTraceGCNVP\0MVP\0EVP\0isBadUP\0I", 48)},
             {"wav", std::string("RIFF....WAVEfmt \0On-demand update for the Iwa Ke", 48)}}) {
      const std::string t = text + std::string(16, 'x');
      EXPECT_EQ(format(name).find_end(Bytes(t.begin(), t.end())), std::nullopt) << name;
    }
    constexpr uint64_t kLarge = 32u << 20;  // a RIFF size past what is taken as it stands
    const auto riff_size = [](const Bytes& b) { return static_cast<uint64_t>(carve_test::carve_bytes_le32(b, 4)); };
    struct Case {
      const char* carver;
      const char* change;
      std::function<void(Bytes&)> apply;
      bool large_kept;
    };
    const std::vector<Case> cases = {
        {"avi", "as made", [](Bytes&) {}, true},
        {"avi", "a list other than hdrl", [](Bytes& b) { std::memcpy(b.data() + 20, "movi", 4); }, false},
        {"avi", "a list past the size", [&](Bytes& b) { carve_test::set_le(b, 16, riff_size(b), 4); }, false},
        {"avi", "a list that just fits", [&](Bytes& b) { carve_test::set_le(b, 16, riff_size(b) - 12, 4); }, true},
        {"webp", "as made (VP8)", [](Bytes&) {}, true},
        {"webp", "lossless", [](Bytes& b) { std::memcpy(b.data() + 12, "VP8L", 4), b[20] = 0x2F; }, true},
        {"webp", "lossless without its signature byte",
         [](Bytes& b) { std::memcpy(b.data() + 12, "VP8L", 4), b[20] = 0x2E; }, false},
        {"webp", "extended header",
         [](Bytes& b) { std::memcpy(b.data() + 12, "VP8X", 4), carve_test::set_le(b, 16, 10, 4); }, true},
        {"webp", "extended header of 12 bytes",
         [](Bytes& b) { std::memcpy(b.data() + 12, "VP8X", 4), carve_test::set_le(b, 16, 12, 4); }, false},
        // Code that names the chunks (as a decoder's compiled constants do):
        // no key frame's start code after "VP8 ".
        {"webp", "VP8 without a start code", [](Bytes& b) { b[24] = 0x02; }, false},
        {"webp", "another first chunk", [](Bytes& b) { std::memcpy(b.data() + 12, "ICCP", 4); }, false},
        {"webp", "a chunk past the size", [&](Bytes& b) { carve_test::set_le(b, 16, riff_size(b), 4); }, false},
        {"wav", "as made", [](Bytes&) {}, true},
        {"wav", "another chunk first", [](Bytes& b) { std::memcpy(b.data() + 12, "JUNK", 4); }, true},
        {"wav", "a chunk id with a control byte", [](Bytes& b) { b[13] = 0x01; }, false},
        {"wav", "a format chunk of 2048 bytes", [](Bytes& b) { carve_test::set_le(b, 16, 2048, 4); }, false},
        {"wav", "a chunk past the size",
         [&](Bytes& b) { std::memcpy(b.data() + 12, "LIST", 4), carve_test::set_le(b, 16, riff_size(b), 4); }, false},
    };
    for (const Case& c : cases) {
      const CarveFormat& carver = format(c.carver);
      const Bytes& real = fx[c.carver];
      ASSERT_GE(real.size(), 30u) << c.carver;
      ASSERT_EQ(riff_size(real) + 8, real.size()) << c.carver;
      Bytes small = real;
      c.apply(small);
      EXPECT_EQ(carver.find_end(small), real.size()) << c.carver << ", " << c.change << ": the size taken as it stands";
      Bytes large = real;
      carve_test::set_le(large, 4, kLarge, 4);
      c.apply(large);
      EXPECT_EQ(carver.find_end(large), c.large_kept ? std::optional<size_t>(kLarge + 8) : std::nullopt)
          << c.carver << ", " << c.change << ", with a RIFF size of 32 MiB";
    }
  }
  // Little-endian TIFF with "CR" at 8 is left to the cr2 carver.
  const Bytes& cr2 = fx["cr2"];
  EXPECT_EQ(format("tiff_le").find_end(cr2), std::nullopt);
  EXPECT_EQ(format("cr2").find_end(cr2), cr2.size());

  // A directory chain that loops is cut after 32 directories.
  Bytes loop = carve_test::make_tiff(true, false, 256);
  carve_test::set_le(loop, 8 + 2 + 12 * 5, 8, 4);  // next directory: itself
  EXPECT_EQ(format("tiff_le").find_end(loop), loop.size());

  // SQLite page-size field 1 means 65,536-byte pages.
  Bytes db(100, 0);
  std::memcpy(db.data(), "SQLite format 3", 16);
  db[18] = db[19] = 1;
  db[21] = 64;
  db[22] = db[23] = 32;
  carve_test::set_be(db, 16, 1, 2);
  carve_test::set_be(db, 28, 3, 4);
  EXPECT_EQ(format("sqlite").find_end(db), 3u * 65'536);

  // A PDF ends with the end of line after its "%%EOF"; it runs on to a later
  // "%%EOF" only over an incremental update (or a linearized file's second
  // part), never over other data or the next PDF.
  const std::string body = "%PDF-1.4\nbody\n%%EOF";
  const struct {
    const char* what;
    std::string bytes;
    size_t length;  // 0: not carved
  } pdfs[] = {
      {"LF", body + "\n" + "junk %%EOF\n", body.size() + 1},
      {"CR LF", body + "\r\n" + "junk", body.size() + 2},
      {"CR", body + "\r" + "junk", body.size() + 1},
      {"no end of line", body + "junk", body.size()},
      {"at the end of the range", body, body.size()},
      {"update by objects", body + "\n4 0 obj<<>>endobj\n%%EOF\r\nx", body.size() + 26},
      {"update by xref", body + "\r\n xref\n0 1\n%%EOF\nx", body.size() + 18},
      {"text that only names an object", body + "\n1 obj\n%%EOF\n", body.size() + 1},
      {"the next PDF", body + "\n4 0 obj\n%PDF-1.5\n%%EOF\n", body.size() + 1},
      {"update after white space", body + "\n\n  5 0 obj\n%%EOF\nx", body.size() + 18},
      {"no %%EOF before the next PDF", "%PDF-1.4\nbody\n%PDF-1.5\n%%EOF\n", 0},
  };
  for (const auto& c : pdfs) {
    const Bytes b(c.bytes.begin(), c.bytes.end());
    const auto got = format("pdf").find_end(b);
    if (c.length == 0) {
      EXPECT_EQ(got, std::nullopt) << c.what;
    } else {
      EXPECT_EQ(got, c.length) << c.what;
    }
  }

  // An "ftyp" box alone is no MP4; the heic brand is refused by mp4.
  const Bytes& heic = fx["heic"];
  MemoryReader r(heic);
  EXPECT_EQ(format("mp4").measure(r, 0, heic.size()), std::nullopt);
  EXPECT_EQ(format("heic").measure(r, 0, heic.size()), heic.size());
  Bytes ftyp_only(heic.begin(), heic.begin() + 24);
  MemoryReader r2(ftyp_only);
  EXPECT_EQ(format("heic").measure(r2, 0, ftyp_only.size()), std::nullopt);

  // A PNG chunk running past the window gives none.
  const Bytes& png = fx["png"];
  EXPECT_EQ(format("png").find_end(std::span(png).subspan(0, png.size() - 1)), std::nullopt);
}

// BMP: a bare "BM" with a plausible size field is not a bitmap.
TEST(CarverTable, BmpNeedsAWholeHeader) {
  const CarveFormat& bmp = format("bmp");
  const Bytes& real = Fixtures::get()["bmp"];
  ASSERT_EQ(bmp.find_end(std::span(real).subspan(0, 64)), real.size());
  struct Spoil {
    const char* what;
    size_t at;
    uint64_t value;
    int width;
  };
  const Spoil spoils[] = {
      {"reserved", 6, 1, 4},           {"pixel offset past size", 10, 0x7FFFFFFF, 4},
      {"header size", 14, 20, 4},      {"bit depth", 28, 7, 2},
      {"width", 18, 0, 4},             {"size far beyond the pixels", 2, 0x40000000, 4},
      {"size below the pixels", 2, 100, 4},
  };
  for (const Spoil& s : spoils) {
    Bytes b(real.begin(), real.begin() + 64);
    carve_test::set_le(b, s.at, s.value, s.width);
    EXPECT_EQ(bmp.find_end(b), std::nullopt) << s.what;
  }
  // Random bytes after "BM" are never carved.
  for (uint64_t seed = 0; seed < 200; ++seed) {
    Bytes b = testing::pseudo_random_bytes(64, seed);
    b[0] = 'B';
    b[1] = 'M';
    EXPECT_EQ(bmp.find_end(b), std::nullopt);
  }
}

// ZIP: the first end record whose central directory matches ends the
// archive, so two archives in a row are carved apart.
TEST(CarverTable, ZipStopsAtItsOwnEndRecord) {
  const Bytes& zip = Fixtures::get()["zip"];
  Bytes two = zip;
  two.insert(two.end(), zip.begin(), zip.end());
  EXPECT_EQ(format("zip").find_end(two), zip.size());
}

// The partial-window answers agree with the whole-window answer.
TEST(CarverTable, PartialWindowsNeverContradictTheWholeWindow) {
  const auto& fx = Fixtures::get();
  const Bytes filler = testing::pseudo_random_bytes(4096, 5);
  for (const auto& [name, file] : fx.all()) {
    if (name.rfind("jpeg", 0) == 0 && name != "jpeg") continue;
    SCOPED_TRACE(name);
    const CarveFormat& c = format(name);
    if (!c.uses_window()) continue;
    Bytes range = file;
    range.insert(range.end(), filler.begin(), filler.end());
    const auto whole = c.find_end(range);
    for (size_t n = 1; n < range.size(); n = n * 3 / 2 + 1) {
      const EndScan part = c.scan_end(std::span(range).subspan(0, n), false);
      if (part.verdict == EndVerdict::Found) {
        EXPECT_EQ(whole, part.length) << n;
      } else if (part.verdict == EndVerdict::Reject) {
        EXPECT_EQ(whole, std::nullopt) << n;
      }
    }
  }
}

}  // namespace
}  // namespace kd
