// The format checks of the repair step, on files made by the real tools,
// with the tools themselves as oracles where a repair rewrites a file.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "repair/jpeg_repair.h"
#include "repair/pdf_repair.h"
#include "repair/repair_kind.h"
#include "repair/repair_test_fixtures.h"
#include "repair/sqlite_repair.h"
#include "repair/zip_repair.h"

namespace kd {
namespace {

using testing::read_file;
using testing::repair_fixtures;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;
using Kind = RepairOutcome::Kind;
using Bytes = std::vector<uint8_t>;

// The length is the string_view's: a literal or kPdf ends at its first zero byte, which is not
// copied.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The first argument is taken by value, so the caller's bytes stay as they were and can serve
// several rows.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The kind comes from the last extension, in either letter case and after either path separator.
TEST(RepairKind, ExtensionsAndNames) {
  struct Row {
    std::string_view name;
    std::optional<RepairKind> kind;
  };
  const Row rows[] = {
      {"a.zip", RepairKind::Zip},      {"A.ZIP", RepairKind::Zip},       {"r.Docx", RepairKind::Zip},
      {"s.odt", RepairKind::Zip},      {"s.ods", RepairKind::Zip},       {"s.odp", RepairKind::Zip},
      {"b.xlsx", RepairKind::Zip},     {"b.pptx", RepairKind::Zip},      {"x.pdf", RepairKind::Pdf},
      {"n.sqlite", RepairKind::Sqlite}, {"n.SQLITE3", RepairKind::Sqlite}, {"notes.db", RepairKind::Sqlite},
      {"p.jpg", RepairKind::Jpeg},     {"p.JPEG", RepairKind::Jpeg},     {"dir\\sub\\p.jpg", RepairKind::Jpeg},
      {"dir/x.pdf", RepairKind::Pdf},  {"a.tar.gz", std::nullopt},       {"notes.txt", std::nullopt},
      {"README", std::nullopt},        {".db", std::nullopt},            {"..", std::nullopt},
      {"", std::nullopt},              {"photo.", std::nullopt},         {"zip", std::nullopt},
      {"a.jpg ", std::nullopt},        {"x.pdf\\", RepairKind::Pdf},
  };
  for (const Row& r : rows) EXPECT_EQ(repair_kind_for_name(r.name), r.kind) << r.name;
  EXPECT_EQ(repair_kind_for_extension("ZiP"), RepairKind::Zip);
  EXPECT_EQ(repair_kind_for_extension(""), std::nullopt);
}

// unzip's verdict and python's member list for an archive.
struct ZipOracle {
  bool unzip_ok = false;
  std::vector<std::string> members;
};
// Asks two independent tools about the same archive. When python cannot open it the member list
// stays empty, so a comparison with the expected names fails instead of passing unnoticed.
ZipOracle zip_oracle(const std::filesystem::path& p) {
  ZipOracle o;
  auto t = run_command("unzip -tq " + shell_quote(p.string()), 120);
  o.unzip_ok = t.exit_code == 0 && t.output.find("No errors detected") != std::string::npos;
  auto l = run_command(testing::python_command() + " -c 'import sys,zipfile; print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
                           shell_quote(p.string()),
                       120);
  size_t at = 0;
  // Splits the output into lines: "a\nb\n" gives a from offset 0 and b from offset 2, then at
  // reaches 4 and the loop ends. A last line without a newline is taken up to the end and leaves
  // by the break.
  while (l.exit_code == 0 && at < l.output.size()) {
    const size_t nl = l.output.find('\n', at);
    const std::string line = l.output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty()) o.members.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return o;
}

// Runs each fixture through check_zip; an archive it rebuilds is also written to disk, where unzip
// must accept it and python must list exactly the row's members.
TEST(ZipRepair, AnswersForEachFinding) {
  KD_REQUIRE_REPAIR_FIXTURES();
  const auto& f = repair_fixtures();
  const std::vector<std::string> all = {"docs/readme.txt", "raw.bin", "notes/last.txt"};
  struct Row {
    const char* file;
    Kind kind;
    const char* text;
    std::vector<std::string> members;  // of the rebuilt archive
  };
  // The member lists show where rebuilding stops: good_partial.zip loses its last entry, and
  // good_then_dd.zip keeps just the one entry that comes before the rest.
  const Row rows[] = {
      {"good.zip", Kind::Unchanged, "", {}},
      // A broken central directory behind an intact end record is not looked at.
      {"good_no_cd.zip", Kind::Repaired, "rebuilt central directory from local file headers", all},
      {"good_partial.zip", Kind::Repaired, "rebuilt central directory from local file headers",
       {"docs/readme.txt", "raw.bin"}},
      {"bad_comment.zip", Kind::Repaired, "rebuilt central directory from local file headers", all},
      {"dd_no_cd.zip", Kind::Damaged, "no local file headers found", {}},
      {"good_then_dd.zip", Kind::Repaired, "rebuilt central directory from local file headers",
       {"docs/readme.txt"}},
      {"bz_no_cd.zip", Kind::Repaired, "rebuilt central directory from local file headers", {"first.txt"}},
      {"sfx.zip", Kind::Damaged, "no local file headers found", {}},
  };
  TempDir out;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    const Bytes in = f.bytes(r.file);
    ASSERT_FALSE(in.empty());
    RepairOutcome o = check_zip(in);
    EXPECT_EQ(o.kind, r.kind);
    EXPECT_EQ(o.text, r.text);
    // The remaining checks need a rebuilt archive and at least one local entry, since back() on an
    // empty list is undefined; the rows expecting Repaired name at least one member.
    if (o.kind != Kind::Repaired) continue;
    // The bytes up to the end of the last good entry are kept as they were.
    const uint64_t cut = walk_zip_local_entries(in).back().data_end;
    // Stops the test here if the result is too short, because std::equal below reads cut bytes
    // from it without checking its length.
    ASSERT_GE(o.bytes.size(), cut);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + static_cast<long>(cut), o.bytes.begin()));
    const auto p = out / (std::string("rebuilt_") + r.file);
    write_file(p, o.bytes);
    const ZipOracle z = zip_oracle(p);
    EXPECT_TRUE(z.unzip_ok);
    EXPECT_EQ(z.members, r.members);
    EXPECT_EQ(check_zip(o.bytes).kind, Kind::Unchanged);  // the rebuilt archive has its end record
  }
  EXPECT_EQ(check_zip({}).text, "no local file headers found");
  // A bare four-byte signature, with none of the header fields that should follow it, does not
  // count as an entry.
  EXPECT_EQ(check_zip(text_bytes("PK\x03\x04")).text, "no local file headers found");
}

TEST(ZipRepair, MembersOfARebuiltArchiveExtractToTheOriginals) {
  KD_REQUIRE_REPAIR_FIXTURES();
  const auto& f = repair_fixtures();
  RepairOutcome o = check_zip(f.bytes("good_no_cd.zip"));
  ASSERT_EQ(o.kind, Kind::Repaired);
  TempDir out;
  write_file(out / "r.zip", o.bytes);
  // The rebuilt and the good archive are unpacked into a and b and compared. The steps are joined
  // by &&, so a failed unzip as well as a missing, extra or differing file gives a nonzero exit
  // code.
  auto a = run_command("cd " + shell_quote(out.path().string()) + " && mkdir a b && unzip -q -d a r.zip && unzip -q -d b " +
                           shell_quote(f.path("good.zip").string()) + " && diff -r a b",
                       60);
  EXPECT_EQ(a.exit_code, 0) << a.output;
}

// The classic end record counts entries in 16 bits, at most 65,535; this archive has 70,000, which
// would wrap to 4,464.
TEST(ZipRepair, MoreThan65535EntriesAreWrittenInZip64Form) {
  KD_REQUIRE_REPAIR_FIXTURES();
  const auto& f = repair_fixtures();
  (void)f;
  TempDir out;
  std::string why;
  ASSERT_TRUE(testing::make_many_entry_zip(out / "many_no_cd.zip", why)) << why;
  RepairOutcome o = check_zip(read_file(out / "many_no_cd.zip"));
  ASSERT_EQ(o.kind, Kind::Repaired);
  // The classic counts say "see ZIP64", never a wrapped 70000 - 65536.
  const size_t eocd = o.bytes.size() - 22;
  // The end record is 22 bytes long when it has no comment, so it is looked for at that distance
  // from the end; the signature check proves the offset before the counts are read from it.
  ASSERT_EQ(std::memcmp(o.bytes.data() + eocd, "PK\x05\x06", 4), 0);
  // Offsets 8 and 10 hold the little-endian entry counts of this disk and of the whole archive;
  // 0xFFFF in them sends a reader to the ZIP64 record.
  EXPECT_EQ(o.bytes[eocd + 8] | (o.bytes[eocd + 9] << 8), 0xFFFF);
  EXPECT_EQ(o.bytes[eocd + 10] | (o.bytes[eocd + 11] << 8), 0xFFFF);
  write_file(out / "many.zip", o.bytes);
  const ZipOracle z = zip_oracle(out / "many.zip");
  EXPECT_TRUE(z.unzip_ok);
  // An ASSERT, because front() and back() below need a list that is not empty.
  ASSERT_EQ(z.members.size(), 70000u);
  EXPECT_EQ(z.members.front(), "f00000");
  EXPECT_EQ(z.members.back(), "f69999");
}

// A one-page document that stops after its startxref value, without the %%EOF line; the test adds
// the marker where a row needs it.
const char kPdf[] =
    "%PDF-1.4\n"
    "1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
    "2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n"
    "3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200]>> endobj\n"
    "xref\n0 4\n0000000000 65535 f \n0000000009 00000 n \n0000000056 00000 n \n0000000111 00000 n \n"
    "trailer <</Size 4 /Root 1 0 R>>\nstartxref\n180\n";

TEST(PdfRepair, AnswersForEachFinding) {
  const Bytes body = text_bytes(kPdf);
  const Bytes with_eof = concat(body, text_bytes("%%EOF\n"));
  // With 1,100 spaces after the marker the last 1,024 bytes are all spaces, so the marker is not
  // found. The row with 1,000 spaces still has it in reach, since marker, newline and spaces make
  // 1,006 bytes.
  const Bytes eof_far = concat(with_eof, Bytes(1100, ' '));
  const Bytes trailer = {0x0A, '%', '%', 'E', 'O', 'F', 0x0A};
  struct Row {
    const char* what;
    Bytes in;
    Kind kind;
    std::string text;
    Bytes out;
  };
  // The "no header" row does hold %%EOF, which shows that the header is checked first. "%PDF" is
  // one byte short of the five-byte header.
  const Row rows[] = {
      {"complete", with_eof, Kind::Unchanged, "", {}},
      {"marker not at the very end", concat(with_eof, Bytes(1000, ' ')), Kind::Unchanged, "", {}},
      {"no marker", body, Kind::Repaired, "appended missing %%EOF trailer; xref rebuilt by readers",
       concat(body, trailer)},
      {"marker 1,100 bytes before the end", eof_far, Kind::Repaired,
       "appended missing %%EOF trailer; xref rebuilt by readers", concat(eof_far, trailer)},
      {"no header", text_bytes("%PDX-1.4\n%%EOF"), Kind::Damaged, "missing %PDF- header", {}},
      {"too short", text_bytes("%PDF"), Kind::Damaged, "missing %PDF- header", {}},
      {"empty", {}, Kind::Damaged, "missing %PDF- header", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    RepairOutcome o = check_pdf(r.in);
    EXPECT_EQ(o.kind, r.kind);
    EXPECT_EQ(o.text, r.text);
    // Rows that expect no repair give {} here, so this also checks that such an outcome carries no
    // bytes.
    EXPECT_EQ(o.bytes, r.out);
  }
}

TEST(JpegRepair, AnswersForEachFinding) {
  KD_REQUIRE_REPAIR_FIXTURES();
  const Bytes photo = repair_fixtures().bytes("photo.jpg");
  // The slices below take up to 400 bytes and half of the photo, so the fixture has to be long
  // enough for them.
  ASSERT_GT(photo.size(), 1000u);
  Bytes junk(3000);
  // The values stop at 199 (0xC7), so neither FF nor D9 occurs and the last marker in photo + junk
  // is the photo's own.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i % 200);  // never FF D9
  // The "cut off" row expects an appended marker, which holds only while this half of the fixture
  // contains no FF D9 itself. Keep that in mind when replacing the photo.
  const Bytes cut(photo.begin(), photo.begin() + static_cast<long>(photo.size() / 2));
  // A cut-off photo whose data holds an earlier end marker (a thumbnail's).
  Bytes thumb_then_cut = concat(Bytes(photo.begin(), photo.begin() + 20), {0xFF, 0xD9});
  // The inserted marker takes offsets 20 and 21, so the expected result is the first 22 bytes.
  // This needs the 380 photo bytes put after it to be free of FF D9.
  thumb_then_cut = concat(thumb_then_cut, Bytes(photo.begin() + 20, photo.begin() + 400));
  struct Row {
    const char* what;
    Bytes in;
    Kind kind;
    std::string text;
    Bytes out;
  };
  // In the "smallest whole" row the FF at offset 2 serves twice: it completes the start check and
  // begins the end marker, which closes the four bytes.
  const Row rows[] = {
      {"complete", photo, Kind::Unchanged, "", {}},
      {"trailing junk", concat(photo, junk), Kind::Repaired, "trimmed bytes after end-of-image marker", photo},
      {"cut off", cut, Kind::Repaired, "appended missing end-of-image marker", concat(cut, {0xFF, 0xD9})},
      {"earlier marker in the data", thumb_then_cut, Kind::Repaired, "trimmed bytes after end-of-image marker",
       Bytes(thumb_then_cut.begin(), thumb_then_cut.begin() + 22)},
      {"smallest whole", {0xFF, 0xD8, 0xFF, 0xD9}, Kind::Unchanged, "", {}},
      {"three bytes", {0xFF, 0xD8, 0xFF}, Kind::Damaged, "missing JPEG start-of-image marker", {}},
      {"not a JPEG", text_bytes("GIF89a....."), Kind::Damaged, "missing JPEG start-of-image marker", {}},
      {"empty", {}, Kind::Damaged, "missing JPEG start-of-image marker", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    RepairOutcome o = check_jpeg(r.in);
    EXPECT_EQ(o.kind, r.kind);
    EXPECT_EQ(o.text, r.text);
    EXPECT_EQ(o.bytes, r.out);
  }
  // djpeg decodes the trimmed photo like the original.
  TempDir out;
  write_file(out / "t.jpg", check_jpeg(concat(photo, junk)).bytes);
  // Only djpeg's exit code is tested; the decoded picture is thrown away.
  EXPECT_EQ(run_command("djpeg " + shell_quote((out / "t.jpg").string()) + " > /dev/null", 30).exit_code, 0);
}

// Reads a big-endian number, the byte order of the SQLite database and log headers. Each byte is
// widened before its shift so that the top one cannot reach an int's sign bit. The caller makes
// sure that at + 4 lies within b.
uint32_t be32_at(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
// Writes the top byte first: 1024 becomes 00 00 04 00.
void set_be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Each row damages a copy of one consistent database. A repaired result is compared with an
// expectation built from the row's own input, so a byte changed by mistake anywhere shows up.
TEST(SqliteRepair, AnswersForEachFinding) {
  KD_REQUIRE_REPAIR_FIXTURES();
  const Bytes db = repair_fixtures().bytes("plain.db");
  // The test counts in pages of 1,024 bytes, and the rows assume that the header's page count at
  // offset 28 starts out equal to the file's size in pages.
  ASSERT_EQ(db.size() % 1024, 0u);
  const uint32_t n = static_cast<uint32_t>(db.size() / 1024);
  ASSERT_GE(n, 12u);
  ASSERT_EQ(be32_at(db, 28), n);

  // Hands a fresh copy of the database to the row's edit, so no row sees the damage of another.
  auto with = [&](auto edit) {
    Bytes b = db;
    edit(b);
    return b;
  };
  struct Row {
    const char* what;
    Bytes in;
    Kind kind;
    std::string text;
    uint64_t pages;   // of the result
    uint32_t count;   // header page count of the result
  };
  // Header offsets used here: 15 is the last byte of the 16-byte header string, 16 and 17 the page
  // size (03 00 is 768, no power of two), 24 the change counter, 28 the page count and 92
  // version-valid-for. Flipping a bit of byte 95 makes the last one differ from the change
  // counter.
  const Row rows[] = {
      {"consistent", db, Kind::Unchanged, "", 0, 0},
      {"99 bytes", Bytes(db.begin(), db.begin() + 99), Kind::Damaged, "missing SQLite file header", 0, 0},
      {"header string differs", with([](Bytes& b) { b[15] = ' '; }), Kind::Damaged, "missing SQLite file header", 0, 0},
      {"page size 00 00", with([](Bytes& b) { b[16] = 0; b[17] = 0; }), Kind::Damaged, "invalid SQLite page size", 0, 0},
      {"page size 03 00", with([](Bytes& b) { b[16] = 3; b[17] = 0; }), Kind::Damaged, "invalid SQLite page size", 0, 0},
      // 00 01 stands for 65,536, more than this whole file.
      {"page size 00 01", with([](Bytes& b) { b[16] = 0; b[17] = 1; }), Kind::Damaged, "file is shorter than one page", 0, 0},
      {"trailing partial page", concat(db, Bytes(100, 0xAB)), Kind::Repaired, "truncated trailing partial page", n, n},
      {"count 0", with([](Bytes& b) { set_be32(b, 28, 0); }), Kind::Repaired, "recomputed page count from file size", n, n},
      {"count beyond the file", with([&](Bytes& b) { set_be32(b, 28, n + 2); }), Kind::Repaired,
       "recomputed page count from file size", n, n},
      {"count below the file", with([&](Bytes& b) { set_be32(b, 28, n - 2); }), Kind::Repaired,
       "truncated trailing partial page", n - 2, n - 2},
      // A count that is not valid (change counter and version-valid-for
      // differ) is not trusted: the file keeps all its pages.
      {"stale count below the file", with([&](Bytes& b) { set_be32(b, 28, n - 2); b[95] ^= 1; }), Kind::Repaired,
       "recomputed page count from file size", n, n},
      {"version-valid-for differs", with([](Bytes& b) { b[95] ^= 1; }), Kind::Repaired,
       "recomputed page count from file size", n, n},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    RepairOutcome o = repair_sqlite(r.in);
    EXPECT_EQ(o.kind, r.kind);
    EXPECT_EQ(o.text, r.text);
    if (o.kind != Kind::Repaired) continue;
    EXPECT_EQ(o.bytes.size(), r.pages * 1024);
    EXPECT_EQ(be32_at(o.bytes, 28), r.count);
    // SQLite believes the page count only while the change counter at 24 equals version-valid-for
    // at 92, so a repair has to leave the two equal.
    EXPECT_EQ(std::memcmp(o.bytes.data() + 24, o.bytes.data() + 92, 4), 0);
    // Every page kept is the page as it was, apart from the header fields.
    Bytes expect(r.in.begin(), r.in.begin() + static_cast<long>(o.bytes.size()));
    // Makes the same two header edits on the input's kept pages: version-valid-for takes the
    // change counter, and the count is set. All other bytes must match.
    std::memcpy(expect.data() + 92, expect.data() + 24, 4);
    set_be32(expect, 28, r.count);
    EXPECT_EQ(o.bytes, expect);
  }
  // The repaired files are sound databases to SQLite itself.
  TempDir out;
  write_file(out / "p.db", repair_sqlite(concat(db, Bytes(100, 0xAB))).bytes);
  EXPECT_EQ(testing::sqlite_integrity(out / "p.db"), "ok\n");
}

// A write-ahead log written frame by frame, for the cases real logs do not show.
struct WalFrame {
  // Page numbers start at 1.
  uint32_t page;
  // The database size in pages on the frame that ends a transaction, 0 on the others.
  uint32_t commit;
  // The value of all bytes of the frame's page, which tells in the result which frame was applied.
  uint8_t fill;
  // Writes 0 as the first salt. The frame's checksum does not cover the salts and stays right, so
  // only a salt comparison can turn the frame down.
  bool wrong_salt = false;
};
// Builds the 32-byte log header and then, for each frame, a 24-byte header and its page.
// big_endian changes only the magic number and the word order of the checksums; the header fields
// are big-endian either way.
Bytes make_wal(uint32_t page_size, const std::vector<WalFrame>& frames, bool big_endian = false) {
  Bytes w(32);
  set_be32(w, 0, big_endian ? 0x377F0683 : 0x377F0682);
  set_be32(w, 4, 3007000);
  set_be32(w, 8, page_size);
  set_be32(w, 16, 0x11223344);
  set_be32(w, 20, 0x55667788);
  // One running pair for the whole log: it starts at zero, takes in the header and then each
  // frame, so a frame's checksum depends on everything before it.
  uint32_t s1 = 0, s2 = 0;
  wal_checksum(w.data(), 24, big_endian, s1, s2);
  set_be32(w, 24, s1);
  set_be32(w, 28, s2);
  for (const WalFrame& f : frames) {
    // The fill also lands in the 24 header bytes, but the six fields written below cover all of
    // them.
    Bytes fr(24 + page_size, f.fill);
    set_be32(fr, 0, f.page);
    set_be32(fr, 4, f.commit);
    set_be32(fr, 8, f.wrong_salt ? 0 : 0x11223344);
    set_be32(fr, 12, 0x55667788);
    // The checksum takes the first 8 header bytes and the page, leaving out the salts and the
    // checksum fields. It must run after page and commit are set and before its result is stored
    // at 16 and 20.
    wal_checksum(fr.data(), 8, big_endian, s1, s2);
    wal_checksum(fr.data() + 24, page_size, big_endian, s1, s2);
    set_be32(fr, 16, s1);
    set_be32(fr, 20, s2);
    w = concat(w, fr);
  }
  return w;
}

// Pages count from 1: page 3 of size 1024 is bytes 2048 to 3071. An image too short to hold the
// page gives an empty result, which then fails the comparison instead of reading past the end.
Bytes page_of(const Bytes& image, uint32_t page, uint32_t size) {
  if (image.size() < uint64_t{page} * size) return {};
  return Bytes(image.begin() + static_cast<long>((page - 1) * size), image.begin() + static_cast<long>(page * size));
}

// Page 2 and page 3 serve as probes: their fill after the replay tells which frames of the
// hand-made log took effect.
TEST(SqliteRepair, LogReplayAppliesOnlyCommittedFrames) {
  KD_REQUIRE_REPAIR_FIXTURES();
  const Bytes db = repair_fixtures().bytes("plain.db");
  const uint32_t n = static_cast<uint32_t>(db.size() / 1024);
  const Bytes original_page3 = page_of(db, 3, 1024);
  struct Row {
    const char* what;
    Bytes wal;
    bool applied;
    uint8_t page2;            // fill of page 2 afterwards (0 = as in the database)
    bool page3_changed;
  };
  // A commit of n ends a transaction at the database's present size. In the first row page 3
  // follows the commit and has none of its own, so it is dropped. In the second the bad salt ends
  // the log, so the good, committing frame after it does not count either. In the third, page 3's
  // commit covers both frames of page 2, and 0x22 replaces 0x11.
  const Row rows[] = {
      {"last transaction without commit", make_wal(1024, {{2, n, 0x5A}, {3, 0, 0x6B}}), true, 0x5A, false},
      {"wrong salt in the middle",
       make_wal(1024, {{2, n, 0x5A}, {3, 0, 0x6B, true}, {3, n, 0x6B}}), true, 0x5A, false},
      {"later frame of a page wins", make_wal(1024, {{2, 0, 0x11}, {2, 0, 0x22}, {3, n, 0x6B}}), true, 0x22, true},
      {"big-endian checksums under 0x377F0683", make_wal(1024, {{2, n, 0x5A}}, true), true, 0x5A, false},
      {"page size differs from the database's", make_wal(2048, {{2, n, 0x5A}}), false, 0, false},
      {"commit size out of range", make_wal(1024, {{2, 5'000'000, 0x5A}}), false, 0, false},
      {"page number 0", make_wal(1024, {{0, n, 0x5A}}), false, 0, false},
      // 4,000,000 pages of 1 KiB: far past the memory cap, never allocated.
      {"commit beyond the memory cap", make_wal(1024, {{2, 4'000'000, 0x5A}}), false, 0, false},
      {"too short", Bytes(31, 0), false, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    RepairOutcome o = repair_sqlite(db, std::span<const uint8_t>(r.wal));
    if (!r.applied) {
      // The database is consistent by itself, so once its log is turned down there is nothing left
      // to repair.
      EXPECT_EQ(o.kind, Kind::Unchanged);
      continue;
    }
    ASSERT_EQ(o.kind, Kind::Repaired);
    EXPECT_EQ(o.text, "replayed committed WAL frames and fixed page count");
    // The commits used here name n pages, so the replay must not change the file's length.
    ASSERT_EQ(o.bytes.size(), db.size());
    EXPECT_EQ(page_of(o.bytes, 2, 1024), Bytes(1024, r.page2));
    EXPECT_EQ(page_of(o.bytes, 3, 1024) != original_page3, r.page3_changed);
  }

  // The same log under the other magic number fails its header checksum.
  Bytes swapped = make_wal(1024, {{2, n, 0x5A}});
  swapped[3] = 0x83;
  EXPECT_EQ(repair_sqlite(db, std::span<const uint8_t>(swapped)).kind, Kind::Unchanged);

  // A frame of page 1,000 grows the image to 1,000 pages; the database's own
  // (valid) page count then decides the length written.
  auto grown = replay_wal(db, 1024, make_wal(1024, {{1000, 1000, 0x77}}));
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->image.size(), 1000u * 1024);
  EXPECT_EQ(page_of(grown->image, 1000, 1024), Bytes(1024, 0x77));
  // Page 999 lies past the database's own pages and no frame writes it, so the gap must be
  // zero-filled.
  EXPECT_EQ(page_of(grown->image, 999, 1024), Bytes(1024, 0));
  // With a smaller cap the same commit is not applied at all.
  EXPECT_FALSE(replay_wal(db, 1024, make_wal(1024, {{1000, 1000, 0x77}}), 999u * 1024));
}

// Compares the replay with the database SQLite itself leaves after a checkpoint of the same log,
// byte for byte.
TEST(SqliteRepair, LogReplayEqualsSqlitesOwnCheckpoint) {
  KD_REQUIRE_REPAIR_FIXTURES();
  const auto& f = repair_fixtures();
  const Bytes db = f.bytes("wal/notes.db");
  const Bytes wal = f.bytes("wal/notes.db-wal");
  TempDir work;
  struct Row {
    const char* what;
    Bytes wal;
  };
  // The log cut in the middle of its last frame loses its last transaction.
  const Row rows[] = {{"whole log", wal}, {"log cut inside its last frame", Bytes(wal.begin(), wal.end() - 100)}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Both files are written anew for each row, since the oracle works on files while
    // repair_sqlite gets the bytes in memory.
    write_file(work / "in.db", db);
    write_file(work / "in.db-wal", r.wal);
    const Bytes oracle = testing::sqlite_checkpoint_oracle(work / "in.db", work / "in.db-wal", work / "oracle");
    RepairOutcome o = repair_sqlite(db, std::span<const uint8_t>(r.wal));
    ASSERT_EQ(o.kind, Kind::Repaired);
    EXPECT_EQ(o.text, "replayed committed WAL frames and fixed page count");
    EXPECT_EQ(o.bytes.size(), oracle.size());
    // A plain comparison, so that a mismatch does not print two whole databases; the size check
    // above gives the first hint.
    EXPECT_TRUE(o.bytes == oracle);
    write_file(work / "replayed.db", o.bytes);
    EXPECT_EQ(testing::sqlite_integrity(work / "replayed.db"), "ok\n");
  }
}

}  // namespace
}  // namespace kd
