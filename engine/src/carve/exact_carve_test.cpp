// Carved files equal the files that were there: files made by the real tools
// (qpdf, sqlite3, cjpeg) laid into a range among other data, carved, and
// compared byte for byte, or not carved at all where no exact carve exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/carve_fixtures.h"
#include "carve/carve_loop.h"
#include "carve/jpeg_frag.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using carve_test::Bytes;

// Files made once per test process by the real tools; empty with the reason
// when a tool is missing.
struct ToolFiles {
  testing::TempDir dir;
  std::string failures;

  Bytes make(const std::string& out, const std::string& cmd) {
    const auto r = testing::run_command("cd " + testing::shell_quote(dir.path().string()) + " && " + cmd, 60);
    if (r.exit_code != 0 || !std::filesystem::exists(dir / out)) {
      failures += out + ": " + r.output + "\n";
      return {};
    }
    return testing::read_file(dir / out);
  }
};

struct PdfFiles {
  Bytes plain, linearized, updated;
  std::string failures;
};

const PdfFiles& pdf_files() {
  static const PdfFiles f = [] {
    ToolFiles t;
    PdfFiles out;
    testing::write_file(t.dir / "raw.pdf",
                        std::string("%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                                    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                                    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R>>endobj\n"
                                    "4 0 obj<</Length 44>>stream\nBT /F1 12 Tf 20 100 Td (kept exactly) Tj ET\nendstream\nendobj\n"
                                    "trailer<</Root 1 0 R/Size 5>>\n%%EOF\n"));
    // qpdf mends the hand-written file (it has no cross-reference table) and
    // answers 3 for that warning.
    out.plain = t.make("plain.pdf", "qpdf --object-streams=disable raw.pdf plain.pdf 2>/dev/null; test -s plain.pdf");
    out.linearized = t.make("lin.pdf", "qpdf --linearize plain.pdf lin.pdf");
    // An incremental update appended to the qpdf file: a new Info object, its
    // xref section and a trailer pointing back; qpdf --check accepts it.
    out.updated = t.make("upd.pdf",
                         "cp plain.pdf upd.pdf && python3 -c \""
                         "import re;b=open('upd.pdf','rb').read();"
                         "prev=int(re.findall(rb'startxref\\s+(\\d+)',b)[-1]);"
                         "size=int(re.findall(rb'xref\\s+0 (\\d+)',b)[-1]);"
                         "obj=b'%d 0 obj\\n<< /Producer (second save) >>\\nendobj\\n'%size;"
                         "x=len(b)+len(obj);"
                         "t=b'xref\\n%d 1\\n%010d 00000 n \\ntrailer\\n<< /Size %d /Root 1 0 R /Info %d 0 R /Prev %d >>\\n"
                         "startxref\\n%d\\n%%%%EOF\\n'%(size,len(b),size+1,size,prev,x);"
                         "open('upd.pdf','wb').write(b+obj+t)\" && qpdf --check upd.pdf >/dev/null");
    out.failures = t.failures;
    return out;
  }();
  return f;
}

struct Carved {
  uint64_t start, size;
  FileSource source;
  std::string path;
};

std::vector<Carved> carve_all(const Bytes& img, const CarveLayout& layout = {}) {
  MemoryReader r(img);
  struct NoEvents final : EventSink {
    void emit(std::string_view, std::string) override {}
  } sink;
  std::vector<Carved> out;
  const std::function<bool(ScanEntry)> push = [&out](ScanEntry e) {
    out.push_back({e.record_number, e.size, e.source, e.path});
    return true;
  };
  const auto res = carve_pass(sink, r, img.size(), make_cancel_flag(), 0, std::chrono::steady_clock::now(), push,
                              layout);
  EXPECT_FALSE(res.error);
  return out;
}

Bytes slice(const Bytes& img, uint64_t at, uint64_t n) {
  return Bytes(img.begin() + static_cast<ptrdiff_t>(at), img.begin() + static_cast<ptrdiff_t>(at + n));
}

const Carved* carved_at(const std::vector<Carved>& all, uint64_t start) {
  for (const auto& c : all) {
    if (c.start == start) return &c;
  }
  return nullptr;
}

// Lays files one after another at 512-byte bounds over random filler.
struct Layout {
  Bytes img = testing::pseudo_random_bytes(4096, 5);
  uint64_t put(const Bytes& f) {
    img.resize((img.size() + 511) / 512 * 512, 0);
    const uint64_t at = img.size();
    img.insert(img.end(), f.begin(), f.end());
    return at;
  }
  void pad(size_t n, uint64_t seed) {
    const Bytes r = testing::pseudo_random_bytes(n, seed);
    img.insert(img.end(), r.begin(), r.end());
  }
};

TEST(ExactCarve, PdfEndsWithItsOwnEndOfLineAndUpdates) {
  const PdfFiles& f = pdf_files();
  ASSERT_FALSE(f.plain.empty() || f.linearized.empty() || f.updated.empty()) << f.failures;
  // What may follow a PDF in free space: a PostScript file has its own
  // "%%EOF", a text names objects, another PDF begins.
  const std::string ps = "%!PS-Adobe-3.0\n%%Pages: 1\nnewpath 10 10 moveto 20 20 lineto stroke\nshowpage\n%%EOF\n";
  const std::string text = "see 12 0 obj in the notes; %%EOF is where a PDF ends\n";
  const struct {
    const char* what;
    const Bytes* pdf;
  } pdfs[] = {{"plain", &f.plain}, {"linearized", &f.linearized}, {"incremental update", &f.updated}};
  for (const auto& p : pdfs) {
    for (const std::string& next : {ps, text, std::string(f.plain.begin(), f.plain.end())}) {
      Layout l;
      const uint64_t at = l.put(*p.pdf);
      l.put(Bytes(next.begin(), next.end()));
      l.pad(3000, 6);
      const auto carved = carve_all(l.img);
      const Carved* c = carved_at(carved, at);
      ASSERT_TRUE(c) << p.what;
      EXPECT_EQ(c->size, p.pdf->size()) << p.what << " followed by " << next.substr(0, 14);
      EXPECT_EQ(slice(l.img, c->start, c->size), *p.pdf) << p.what;
    }
  }
}

TEST(ExactCarve, DatabasePagesInsideAWriteAheadLogAreNotCarved) {
  if (!testing::have_tool("sqlite3")) GTEST_SKIP() << "needs sqlite3";
  ToolFiles t;
  const auto out = t.dir / "out";
  std::filesystem::create_directories(out);
  testing::write_file(t.dir / "s.sql",
                      std::string("PRAGMA journal_mode=WAL;\nPRAGMA wal_autocheckpoint=0;\n"
                                  "create table t(a, b);\ninsert into t values(1, randomblob(3000));\n"
                                  "create table u(c);\ninsert into u values(randomblob(9000));\n"
                                  ".shell cp t.db t.db-wal out/\n"));
  const auto r = testing::run_command("cd " + testing::shell_quote(t.dir.path().string()) +
                                          " && sqlite3 t.db < s.sql >/dev/null",
                                      60);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const Bytes db = testing::read_file(out / "t.db");
  const Bytes wal = testing::read_file(out / "t.db-wal");
  const std::string magic("SQLite format 3\0", 16);
  // The log holds page 1 right after a frame header.
  ASSERT_GT(wal.size(), 56u + 100u);
  ASSERT_TRUE(std::search(wal.begin(), wal.end(), magic.begin(), magic.end()) != wal.end());

  Layout l;
  const uint64_t wal_at = l.put(wal);
  const uint64_t db_at = l.put(db);
  l.pad(5000, 7);
  const auto carved = carve_all(l.img);
  for (const auto& c : carved) {
    EXPECT_FALSE(c.start >= wal_at && c.start < wal_at + wal.size()) << "carved inside the log at " << c.start;
  }
  const Carved* c = carved_at(carved, db_at);
  ASSERT_TRUE(c);
  EXPECT_EQ(slice(l.img, c->start, c->size), db);
}

// A photo of some size from cjpeg.
const Bytes& photo(int which) {
  static const std::vector<Bytes> photos = [] {
    ToolFiles t;
    std::vector<Bytes> out;
    for (int k = 0; k < 2; ++k) {
      const std::string ppm = "p" + std::to_string(k) + ".ppm";
      testing::write_file(t.dir / ppm, carve_test::make_ppm(480, 360, 40 + static_cast<uint64_t>(k)));
      out.push_back(t.make("p" + std::to_string(k) + ".jpg", "cjpeg -quality 90 " + ppm + " > p" +
                                                                  std::to_string(k) + ".jpg"));
    }
    return out;
  }();
  return photos[static_cast<size_t>(which)];
}

// The gaps a photo's two pieces are found across, at the volume's cluster
// sizes: the first piece does not end on a 4,096-byte bound below 4 KiB.
TEST(ExactCarve, TwoFragmentPhotoAcrossGapsAtTheClusterSize) {
  const Bytes& jpeg = photo(0);
  const Bytes& other = photo(1);
  ASSERT_GT(jpeg.size(), 100'000u);
  ASSERT_GT(other.size(), 100'000u);
  const PdfFiles& pdfs = pdf_files();
  const std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit 0123456789\n";
  std::string text;
  while (text.size() < 200'000) text += line;
  struct Gap {
    const char* what;
    Bytes bytes;
  };
  const Gap gaps[] = {
      {"zeros", Bytes(40'960, 0)},
      {"random", testing::pseudo_random_bytes(40'960, 8)},
      {"text", Bytes(text.begin(), text.begin() + 98'304)},
      {"a PDF", [&] {
         Bytes b = pdfs.plain;
         b.resize(8'192, 0);
         const Bytes r = testing::pseudo_random_bytes(32'768, 9);
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }()},
      {"another photo's data", slice(other, 20'480, 61'440)},
  };
  for (uint64_t cluster : {uint64_t{4096}, uint64_t{2048}, uint64_t{512}}) {
    for (const Gap& g : gaps) {
      SCOPED_TRACE(std::string(g.what) + ", cluster " + std::to_string(cluster));
      const uint64_t first = cluster * (cluster == 4096 ? 9 : cluster == 2048 ? 21 : 77);
      const uint64_t start = cluster * 8;
      Bytes img = testing::pseudo_random_bytes(start, 10);
      img.insert(img.end(), jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(first));
      img.insert(img.end(), g.bytes.begin(), g.bytes.end());
      img.resize((img.size() + cluster - 1) / cluster * cluster, 0);
      const uint64_t second = img.size();
      img.insert(img.end(), jpeg.begin() + static_cast<ptrdiff_t>(first), jpeg.end());
      const Bytes tail = testing::pseudo_random_bytes(20'000, 11);
      img.insert(img.end(), tail.begin(), tail.end());

      const CarveLayout layout(cluster);
      const auto carved = carve_all(img, layout);
      const Carved* c = carved_at(carved, start);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->source, FileSource::CarvedFragmented);
      EXPECT_EQ(c->size, jpeg.size());
      // The recovery's search, with the same cluster size, finds the same pieces.
      MemoryReader r(img);
      const auto f = reassemble_bifragment_jpeg(r, start, img.size(), cluster);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->first_len, first);
      EXPECT_EQ(f->second_offset, second);
      Bytes joined = slice(img, start, f->first_len);
      const Bytes rest = slice(img, f->second_offset, f->second_len);
      joined.insert(joined.end(), rest.begin(), rest.end());
      EXPECT_EQ(joined, jpeg);
      const auto e = carved_extent_at(r, start, img.size(), layout);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->second_offset, second);
    }
  }
}

// A photo whose first piece is followed by zeroed clusters and no second
// piece is not offered as a whole photo with zeros inside.
TEST(ExactCarve, ZeroRunInsidePhotoDataIsABreak) {
  const Bytes& jpeg = photo(0);
  ASSERT_FALSE(jpeg.empty());
  Bytes img(8192, 0x55);
  img.insert(img.end(), jpeg.begin(), jpeg.begin() + 36'864);
  img.resize(img.size() + 65'536, 0);
  // The photo's last bytes further on (its end marker included), but not the
  // piece that continues the first: nothing completes it.
  img.insert(img.end(), jpeg.end() - 4'000, jpeg.end());
  img.resize(img.size() + 8'192, 0);
  for (const auto& c : carve_all(img)) {
    EXPECT_NE(c.start, 8192u) << "carved " << c.size << " bytes with the zeros inside";
  }
}

// A flat area of a photo (here black) codes as a short repeated pattern that,
// at some bit positions, has no byte of 0x80 or more for whole sectors
// (51 45 14 00 ...): that is still the photo, carved whole.
TEST(ExactCarve, FlatAreaWithoutHighBytesIsPartOfThePhoto) {
  ToolFiles t;
  Bytes jpeg;
  uint64_t low_sector = 0;
  for (int k = 0; k < 8 && jpeg.empty(); ++k) {
    // Noise rows first (their count moves the flat area's bit position), then
    // black rows, then noise again.
    const int w = 1024, h = 320, flat_from = 16 * (2 + k), flat_to = 224;
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    const Bytes noise = testing::pseudo_random_bytes(static_cast<size_t>(w * h * 3), 70 + static_cast<uint64_t>(k));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w * 3; ++x) {
        const bool flat = y >= flat_from && y < flat_to;
        ppm.push_back(static_cast<char>(flat ? 0 : (x / 3 + y + noise[static_cast<size_t>(y * w * 3 + x)] % 64) & 0xFF));
      }
    }
    testing::write_file(t.dir / "flat.ppm", ppm);
    Bytes made = t.make("flat.jpg", "cjpeg -quality 85 flat.ppm > flat.jpg");
    ASSERT_FALSE(made.empty()) << t.failures;
    for (uint64_t z = 0; z + 512 <= made.size(); z += 512) {
      if (std::all_of(made.begin() + static_cast<ptrdiff_t>(z), made.begin() + static_cast<ptrdiff_t>(z + 512),
                      [](uint8_t c) { return c < 0x80; })) {
        jpeg = made;
        low_sector = z;
        break;
      }
    }
  }
  ASSERT_FALSE(jpeg.empty()) << "no photo had a sector without high bytes";
  SCOPED_TRACE("sector without high bytes at " + std::to_string(low_sector));
  Layout l;
  const uint64_t at = l.put(jpeg);
  l.pad(20'000, 12);
  const auto carved = carve_all(l.img, CarveLayout(4096));
  const Carved* c = carved_at(carved, at);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->source, FileSource::Carved);
  EXPECT_EQ(slice(l.img, c->start, c->size), jpeg);
}

}  // namespace
}  // namespace kd
