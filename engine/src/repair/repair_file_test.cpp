// The check-and-repair step on files on disk: rewrites are atomic, a cut
// keeps the file as recovered beside it, a failed write leaves the file as
// it was and says so, and the deferred pass replays a database's log.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "outfile/safe_write.h"
#include "repair/repair_file.h"
#include "repair/repair_test_fixtures.h"

namespace kd {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::repair_fixtures;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;
using Bytes = std::vector<uint8_t>;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

Bytes with_junk(Bytes b, size_t n) {
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i % 200));
  return b;
}

TEST(RepairFile, ACutKeepsTheFileAsRecoveredBesideIt) {
  KD_REQUIRE_REPAIR_FIXTURES();
  const Bytes photo = repair_fixtures().bytes("photo.jpg");
  const Bytes recovered = with_junk(photo, 5000);
  TempDir d;
  write_file(d / "photo.jpg", recovered);
  RepairNote r = repair_recovered_file((d / "photo.jpg").string(), "photo.jpg");
  ASSERT_TRUE(r.note);
  EXPECT_EQ(*r.note,
            "trimmed bytes after end-of-image marker; the file as recovered is kept as photo (as recovered).jpg");
  EXPECT_TRUE(r.kept_original);
  EXPECT_EQ(read_file(d / "photo.jpg"), photo);
  EXPECT_EQ(read_file(d / "photo (as recovered).jpg"), recovered);
  EXPECT_EQ(names_in(d.path()), (std::set<std::string>{"photo.jpg", "photo (as recovered).jpg"}));

  // The name of a kept copy is never reused: a second cut gets a new one.
  write_file(d / "photo.jpg", recovered);
  r = repair_recovered_file((d / "photo.jpg").string(), "photo.jpg");
  ASSERT_TRUE(r.note);
  EXPECT_NE(r.note->find("kept as photo (as recovered 2).jpg"), std::string::npos) << *r.note;
  EXPECT_EQ(read_file(d / "photo (as recovered).jpg"), recovered);
  EXPECT_EQ(read_file(d / "photo (as recovered 2).jpg"), recovered);
}

TEST(RepairFile, AnAppendRewritesWithoutACopy) {
  TempDir d;
  const std::string pdf = "%PDF-1.4\n1 0 obj <<>> endobj\n";
  write_file(d / "a.pdf", pdf);
  RepairNote r = repair_recovered_file((d / "a.pdf").string(), "A.PDF");
  ASSERT_TRUE(r.note);
  EXPECT_EQ(*r.note, "appended missing %%EOF trailer; xref rebuilt by readers");
  EXPECT_FALSE(r.kept_original);
  const Bytes got = read_file(d / "a.pdf");
  EXPECT_EQ(std::string(got.begin(), got.end()), pdf + "\n%%EOF\n");
  EXPECT_EQ(names_in(d.path()), std::set<std::string>{"a.pdf"});  // no temporary file left
}

TEST(RepairFile, FilesNotRepairedStayAsTheyWere) {
  TempDir d;
  const std::string not_jpeg = "this is not a photo";
  struct Row {
    const char* file;
    const char* request_name;
    std::optional<std::string> note;
  };
  const Row rows[] = {
      {"x.jpg", "x.jpg", "damaged: missing JPEG start-of-image marker"},
      {"x.db", "x.db", "damaged: missing SQLite file header"},
      {"x.zip", "x.zip", "damaged: no local file headers found"},
      {"x.jpg", "x.txt", std::nullopt},          // the kind comes from the request's name
      {"recovered_1234", "", std::nullopt},      // an unnamed file is never checked
      {"link.jpg", "link.jpg", std::nullopt},    // a link is not followed
      {"missing.jpg", "missing.jpg", std::nullopt},
      {"big.jpg", "big.jpg", std::nullopt},      // over 256 MiB: passed through
  };
  write_file(d / "x.jpg", not_jpeg);
  write_file(d / "x.db", not_jpeg);
  write_file(d / "x.zip", not_jpeg);
  write_file(d / "recovered_1234", not_jpeg);
  write_file(d / "target.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3});
  fs::create_symlink("target.jpg", d / "link.jpg");
  {
    write_file(d / "big.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE0});
    fs::resize_file(d / "big.jpg", kMaxRepairFileBytes + 1);  // sparse
  }
  const auto before = names_in(d.path());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    EXPECT_EQ(repair_recovered_file((d / r.file).string(), r.request_name).note, r.note);
  }
  EXPECT_EQ(names_in(d.path()), before);
  EXPECT_EQ(read_file(d / "x.jpg"), Bytes(not_jpeg.begin(), not_jpeg.end()));
  EXPECT_EQ(read_file(d / "target.jpg"), (Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3}));
  EXPECT_EQ(fs::file_size(d / "big.jpg"), kMaxRepairFileBytes + 1);
}

// Runs a repair in a child process whose file-size limit is `limit` bytes,
// so the rewrite fails; gives the note.
std::string repair_under_file_size_limit(const fs::path& file, const std::string& name, rlim_t limit) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
    struct rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    const RepairNote r = repair_recovered_file(file.string(), name);
    const std::string note = r.note.value_or("<none>");
    (void)!::write(pipefd[1], note.data(), note.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string note;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) note.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return note;
}

TEST(RepairFile, AFailedRewriteLeavesTheFileAsRecoveredAndSaysSo) {
  KD_REQUIRE_REPAIR_FIXTURES();
  const Bytes photo = repair_fixtures().bytes("photo.jpg");
  const Bytes recovered = with_junk(photo, 1000);

  {  // A file-size limit below the new file's size.
    SCOPED_TRACE("file-size limit");
    TempDir d;
    write_file(d / "p.jpg", recovered);
    const std::string note = repair_under_file_size_limit(d / "p.jpg", "p.jpg", photo.size() / 2);
    EXPECT_EQ(note, "repair not written (File too large (os error 27)); the file is left as recovered");
    EXPECT_EQ(read_file(d / "p.jpg"), recovered);
    EXPECT_EQ(names_in(d.path()), std::set<std::string>{"p.jpg"});
  }
  {  // A full destination: a small file system with no room for the rewrite.
    SCOPED_TRACE("full destination");
    if (!testing::is_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    TempDir d;
    const fs::path mnt = d / "mnt";
    fs::create_directories(mnt);
    auto m = run_command("mount -t tmpfs -o size=256k tmpfs " + shell_quote(mnt.string()), 20);
    if (m.exit_code != 0) GTEST_SKIP() << "cannot mount tmpfs: " << m.output;
    struct Unmount {
      fs::path p;
      ~Unmount() { run_command("umount " + shell_quote(p.string()), 20); }
    } unmount{mnt};
    const Bytes big = with_junk(photo, 100'000);
    write_file(mnt / "p.jpg", big);
    // Fill what is left, so the trimmed copy cannot be written.
    run_command("dd if=/dev/zero of=" + shell_quote((mnt / "fill").string()) + " bs=4k 2>/dev/null", 20);
    RepairNote r = repair_recovered_file((mnt / "p.jpg").string(), "p.jpg");
    ASSERT_TRUE(r.note);
    EXPECT_EQ(*r.note, "repair not written (No space left on device (os error 28)); the file is left as recovered");
    EXPECT_EQ(read_file(mnt / "p.jpg"), big);
    EXPECT_EQ(names_in(mnt), (std::set<std::string>{"p.jpg", "fill"}));
  }
}

TEST(RepairFile, DeferredPassReplaysTheLogBesideTheDatabase) {
  KD_REQUIRE_REPAIR_FIXTURES();
  const auto& f = repair_fixtures();
  const Bytes db = f.bytes("wal/notes.db");
  const Bytes wal = f.bytes("wal/notes.db-wal");
  TempDir d;
  write_file(d / "alone.db", db);
  write_file(d / "notes.db", db);
  write_file(d / "notes.db-wal", wal);

  EXPECT_EQ(repair_sqlite_with_wal((d / "alone.db").string()).note, std::nullopt);
  EXPECT_EQ(read_file(d / "alone.db"), db);

  const Bytes oracle = testing::sqlite_checkpoint_oracle(d / "notes.db", d / "notes.db-wal", d.path() / "oracle");
  RepairNote r = repair_sqlite_with_wal((d / "notes.db").string());
  ASSERT_TRUE(r.note);
  EXPECT_EQ(*r.note,
            "replayed committed WAL frames and fixed page count; the file as recovered is kept as notes (as recovered).db");
  EXPECT_TRUE(read_file(d / "notes.db") == oracle);
  EXPECT_EQ(read_file(d / "notes (as recovered).db"), db);
  EXPECT_EQ(read_file(d / "notes.db-wal"), wal);  // the log is never changed
  EXPECT_EQ(testing::sqlite_integrity(d / "notes.db"), "ok\n");

  // When the first pass already kept the file as recovered, no second copy.
  write_file(d / "again.db", db);
  write_file(d / "again.db-wal", wal);
  r = repair_sqlite_with_wal((d / "again.db").string(), true);
  ASSERT_TRUE(r.note);
  EXPECT_EQ(*r.note, "replayed committed WAL frames and fixed page count");
  EXPECT_FALSE(fs::exists(d / "again (as recovered).db"));
}

// On file systems without hard links the file as recovered is copied.
TEST(RepairFile, KeptCopyOnAFileSystemWithoutHardLinks) {
  KD_REQUIRE_REPAIR_FIXTURES();
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("mkfs.exfat");
  KD_REQUIRE_TOOL("mount.exfat-fuse");
  const Bytes photo = repair_fixtures().bytes("photo.jpg");
  const Bytes recovered = with_junk(photo, 3000);
  TempDir d;
  const fs::path img = d / "dest.img", mnt = d / "mnt";
  fs::create_directories(mnt);
  ASSERT_EQ(run_command("truncate -s 8M " + shell_quote(img.string()) + " && mkfs.exfat " + shell_quote(img.string()), 30)
                .exit_code,
            0);
  // exfat-fuse mounts block devices only: a loop device over the image.
  auto loop = run_command("losetup -f --show " + shell_quote(img.string()), 20);
  ASSERT_EQ(loop.exit_code, 0) << loop.output;
  while (!loop.output.empty() && loop.output.back() == '\n') loop.output.pop_back();
  struct Detach {
    std::string dev;
    ~Detach() { run_command("losetup -d " + shell_quote(dev), 20); }
  } detach{loop.output};
  auto m = run_command("mount.exfat-fuse " + shell_quote(detach.dev) + " " + shell_quote(mnt.string()), 30);
  ASSERT_EQ(m.exit_code, 0) << m.output;
  struct Unmount {
    fs::path p;
    ~Unmount() { run_command("umount " + shell_quote(p.string()), 20); }
  } unmount{mnt};
  write_file(mnt / "p.jpg", recovered);
  RepairNote r = repair_recovered_file((mnt / "p.jpg").string(), "p.jpg");
  ASSERT_TRUE(r.note);
  EXPECT_NE(r.note->find("kept as p (as recovered).jpg"), std::string::npos) << *r.note;
  EXPECT_EQ(read_file(mnt / "p.jpg"), photo);
  EXPECT_EQ(read_file(mnt / "p (as recovered).jpg"), recovered);
}

}  // namespace
}  // namespace kd
