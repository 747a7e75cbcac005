// Files for the repair tests, made once per test process by the real tools
// (python3's zipfile, cjpeg, sqlite3) in one temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace kd::testing {

struct RepairFixtures {
  TempDir dir;
  bool ok = false;
  std::string why;  // what failed while making them

  std::filesystem::path path(const std::string& name) const { return dir.path() / name; }
  std::vector<uint8_t> bytes(const std::string& name) const { return read_file(path(name)); }
};

namespace repair_fixture_detail {

inline const char* kZipScript = R"PY(
import sys, zipfile, io, os
out = sys.argv[1]
os.chdir(out)

def members():
    return [("docs/readme.txt", b"read me\n" * 400, zipfile.ZIP_DEFLATED),
            ("raw.bin", bytes(range(256)) * 8, zipfile.ZIP_STORED),
            ("notes/last.txt", b"the last member " * 300, zipfile.ZIP_DEFLATED)]

def make(path, items, comment=b""):
    with zipfile.ZipFile(path, "w") as z:
        for name, data, method in items:
            z.writestr(zipfile.ZipInfo(name, (2020, 5, 17, 10, 30, 0)), data, compress_type=method)
        z.comment = comment
    with zipfile.ZipFile(path) as z:
        return open(path, "rb").read(), z.start_dir, [i.header_offset for i in z.infolist()]

class Stream:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): pass

good, cd, offs = make("good.zip", members(), b"zip comment")
open("good_no_cd.zip", "wb").write(good[:cd])
open("good_partial.zip", "wb").write(good[:cd - 10])
# An end record whose comment length runs past the end of the file.
eocd = good.rfind(b"PK\x05\x06")
bad = bytearray(good)
bad[eocd + 20:eocd + 22] = (0xFFFF).to_bytes(2, "little")
open("bad_comment.zip", "wb").write(bytes(bad))
open("sfx.zip", "wb").write(b"MZ" + b"\0" * 510 + good[:cd])

with open("dd.zip", "wb") as f:
    with zipfile.ZipFile(Stream(f), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("streamed.txt", b"streamed " * 200)
dd = open("dd.zip", "rb").read()
with zipfile.ZipFile("dd.zip") as z:
    dd_cd = z.start_dir
open("dd_no_cd.zip", "wb").write(dd[:dd_cd])
open("good_then_dd.zip", "wb").write(good[:offs[1]] + dd[:dd_cd])

bz, bz_cd, _ = make("bz.zip", [("first.txt", b"first " * 100, zipfile.ZIP_DEFLATED),
                              ("second.txt", b"second " * 100, zipfile.ZIP_BZIP2),
                              ("third.txt", b"third", zipfile.ZIP_STORED)])
open("bz_no_cd.zip", "wb").write(bz[:bz_cd])
)PY";

// More members than the 16-bit counts of a classic end record can hold.
inline const char* kManyZipScript = R"PY(
import sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path + ".full", "w", zipfile.ZIP_STORED) as z:
    for i in range(70000):
        z.writestr(zipfile.ZipInfo("f%05d" % i, (2020, 1, 1, 0, 0, 0)), b"x")
with zipfile.ZipFile(path + ".full") as z:
    cd = z.start_dir
open(path, "wb").write(open(path + ".full", "rb").read()[:cd])
)PY";


inline bool make_all(RepairFixtures& f) {
  const std::string d = shell_quote(f.dir.path().string());
  write_file(f.path("make_zips.py"), std::string(kZipScript));
  auto r = run_command(python_command() + " " + shell_quote(f.path("make_zips.py").string()) + " " + d, 120);
  if (r.exit_code != 0) {
    f.why = "python3 zipfile fixtures: " + r.output;
    return false;
  }
  // A small photo: a gradient as PPM, compressed by cjpeg.
  std::string ppm = "P6\n96 64\n255\n";
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      ppm.push_back(static_cast<char>(x * 2));
      ppm.push_back(static_cast<char>(y * 3));
      ppm.push_back(static_cast<char>((x * y) & 0xFF));
    }
  }
  write_file(f.path("photo.ppm"), ppm);
  r = run_command("cd " + d + " && cjpeg -quality 85 photo.ppm > photo.jpg", 60);
  if (r.exit_code != 0) {
    f.why = "cjpeg: " + r.output;
    return false;
  }
  // A database in rollback mode, 1,024-byte pages, a couple of dozen pages.
  r = run_command("cd " + d +
                      " && sqlite3 plain.db 'PRAGMA page_size=1024; CREATE TABLE t(x);"
                      " INSERT INTO t SELECT randomblob(600) FROM generate_series(1,20);'",
                  60);
  if (r.exit_code != 0) {
    f.why = "sqlite3: " + r.output;
    return false;
  }
  // A database in WAL mode whose later transactions sit in its log: the
  // first state is checkpointed into the file, the rest stays in the log
  // (copied out before the shell exits, which would checkpoint it).
  r = run_command("mkdir -p " + d + "/wal && cd " + d +
                      " && sqlite3 live.db <<'EOF'\n"
                      "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;\n"
                      "CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB);\n"
                      "INSERT INTO t(b) SELECT randomblob(700) FROM generate_series(1,60);\n"
                      "PRAGMA wal_checkpoint(TRUNCATE);\n"
                      "INSERT INTO t(b) SELECT randomblob(900) FROM generate_series(1,80);\n"
                      "UPDATE t SET b = randomblob(100) WHERE a % 3 = 0;\n"
                      "DELETE FROM t WHERE a % 7 = 0;\n"
                      "CREATE INDEX ib ON t(b);\n"
                      ".shell cp live.db wal/notes.db && cp live.db-wal wal/notes.db-wal\n"
                      "EOF",
                  60);
  if (r.exit_code != 0 || !std::filesystem::exists(f.path("wal/notes.db-wal"))) {
    f.why = "sqlite3 WAL fixture: " + r.output;
    return false;
  }
  return true;
}

}  // namespace repair_fixture_detail

// The shared fixtures; the calling test is skipped when a tool is missing.
inline const RepairFixtures& repair_fixtures() {
  static std::unique_ptr<RepairFixtures> f = [] {
    auto p = std::make_unique<RepairFixtures>();
    if (!have_tool("python3") || !have_tool("cjpeg") || !have_tool("sqlite3")) {
      p->why = "needs python3, cjpeg and sqlite3";
    } else {
      p->ok = repair_fixture_detail::make_all(*p);
    }
    return p;
  }();
  return *f;
}

// A 70,000-member archive without its central directory, at path.
inline bool make_many_entry_zip(const std::filesystem::path& path, std::string& why) {
  const auto script = path.parent_path() / "make_many.py";
  write_file(script, std::string(repair_fixture_detail::kManyZipScript));
  auto r = run_command(python_command() + " " + shell_quote(script.string()) + " " + shell_quote(path.string()), 120);
  why = r.output;
  return r.exit_code == 0;
}

// SQLite's own answer for a database and its log: the log checkpointed into
// a copy of the database.  Gives the database's bytes afterwards.
inline std::vector<uint8_t> sqlite_checkpoint_oracle(const std::filesystem::path& db,
                                                     const std::filesystem::path& wal,
                                                     const std::filesystem::path& work) {
  std::filesystem::create_directories(work);
  const auto odb = work / "oracle.db";
  std::filesystem::copy_file(db, odb, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(wal, work / "oracle.db-wal", std::filesystem::copy_options::overwrite_existing);
  auto r = run_command("sqlite3 " + shell_quote(odb.string()) + " 'PRAGMA wal_checkpoint(TRUNCATE);'", 60);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return read_file(odb);
}

inline std::string sqlite_integrity(const std::filesystem::path& db) {
  auto r = run_command("sqlite3 -readonly " + shell_quote(db.string()) + " 'PRAGMA integrity_check;'", 60);
  return r.output;
}

}  // namespace kd::testing

#define KD_REQUIRE_REPAIR_FIXTURES()                                   \
  do {                                                                 \
    if (!::kd::testing::repair_fixtures().ok) {                        \
      if (::kd::testing::repair_fixtures().why.rfind("needs", 0) == 0) \
        GTEST_SKIP() << ::kd::testing::repair_fixtures().why;          \
      FAIL() << ::kd::testing::repair_fixtures().why;                  \
    }                                                                  \
  } while (0)
