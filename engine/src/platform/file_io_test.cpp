/*
 * Runs the descriptor-level file helpers against real kernel objects (pipes, /dev/full, a small
 * tmpfs, temporary folders) and checks both the bytes that arrive and the exact fault reported.
 * The small helpers at the top build inputs and read results back by path, independently of the
 * functions under test. Replacement tests look at the whole folder afterwards, not just the
 * target, because a leftover temporary file or a write through a link counts as a failure too.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/test_support.h"

namespace kd::platform {
namespace {

namespace fs = std::filesystem;
using kd::testing::TempDir;

// Follows symbolic links, and a file that cannot be opened reads as an empty string, so callers
// check for a link separately and compare with non-empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, destroyed at the end of the statement; that flushes and closes the
// file, so it can be opened by path straight away.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Only a view: the string must outlive the span. A temporary made from a literal in a call's
// arguments lives until that call has returned.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Offers exactly the listed names, in order: attempts equals the list's length, so the try number
// stays within the list. The closure holds its own copy.
StageOptions names(std::vector<std::string> list) {
  StageOptions o;
  o.attempts = static_cast<unsigned>(list.size());
  o.temp_name = [list](unsigned i) { return list.at(i); };
  return o;
}

// Does nothing, but must be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt a blocked write.
void on_signal(int) {}

// A writer blocked on a full pipe is interrupted again and again while the
// reader drains it slowly: the writes come back short (or EINTR), and every
// byte must still arrive once, in order.
TEST(FileIo, WriteAllSurvivesShortAndInterruptedWrites) {
  struct sigaction sa {}, old {};
  sa.sa_handler = on_signal;  // no SA_RESTART: a blocked write returns early
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  ::fcntl(wr.get(), F_SETPIPE_SZ, 4096);

  std::string data(1 << 20, '\0');
  // The first term repeats every 256 bytes; the second changes every 512, so shifted or repeated
  // blocks show up. Byte 0 is 0, while byte 512 is 0 ^ 1 = 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  std::atomic<bool> done{false};
  FileResult<void> result;
  pthread_t writer_id{};
  std::atomic<bool> started{false};
  std::thread writer([&] {
    writer_id = ::pthread_self();
    started = true;
    result = write_all(wr.get(), data);
    // Closes the only write end, which is what lets the reading loop see end of file and stop.
    wr.reset();
    done = true;
  });
  while (!started) std::this_thread::yield();
  std::string got;
  char buf[1500];
  for (;;) {
    // The thread is joined only after this loop, so its id stays valid even if it finishes between
    // the check and the signal.
    if (!done) ::pthread_kill(writer_id, SIGUSR1);
    const ssize_t n = read_retry(rd.get(), buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(result);
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes of " << data.size();
}

TEST(FileIo, WriteAllReportsTheFailedCall) {
  UniqueFd full(open_retry("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto r = write_all(full.get(), std::string(10000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_os(ENOSPC));

  UniqueFd ro(open_retry("/dev/null", O_RDONLY | O_CLOEXEC));
  r = write_all(ro.get(), std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_os(EBADF));
  EXPECT_TRUE(write_all(ro.get(), std::string_view()));  // nothing to write is no call
}

// The cap holds for files (told by their size) and for pipes (told only by
// reading past it), at and one past the cap.
TEST(FileIo, ReadAllStopsAtTheCap) {
  TempDir dir;
  constexpr uint64_t kCap = 100000;
  // Closing the read end early makes the feeder's write raise SIGPIPE, which would end the whole
  // test process by default. Ignored, it becomes a plain EPIPE.
  struct IgnorePipe {
    struct sigaction old {};
    IgnorePipe() {
      struct sigaction sa {};
      sa.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &sa, &old);
    }
    ~IgnorePipe() { ::sigaction(SIGPIPE, &old, nullptr); }
  } ignore_pipe;
  struct Case {
    size_t size;
    bool pipe;
    bool fits;
  } cases[] = {
      {0, false, true},     {kCap, false, true}, {kCap + 1, false, false},
      {0, true, true},      {kCap, true, true},  {kCap + 1, true, false},
      {kCap * 3, true, false},
  };
  for (const Case& c : cases) {
    std::string text(c.size, 'a');
    // Marks every 997th byte with one of 20 letters, so that lost or reordered pieces are noticed:
    // index 997 gives 'b' + 17 = 's'.
    for (size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('b' + i % 20);
    UniqueFd fd;
    std::thread feeder;
    if (c.pipe) {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      fd = UniqueFd(p[0]);
      feeder = std::thread([w = p[1], &text] {
        (void)write_all(w, text);  // fails with EPIPE once the reader has had enough
        ::close(w);
      });
    } else {
      spit(dir.path() / "f", text);
      fd = UniqueFd(open_retry((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
    }
    auto r = read_all(fd.get(), kCap);
    if (c.pipe) {
      fd.reset();  // the feeder's last write then fails instead of blocking
      // The feeder reads text by reference, so it must end before this iteration's string is
      // destroyed.
      feeder.join();
    }
    if (c.fits) {
      ASSERT_TRUE(r) << c.size << (c.pipe ? " pipe" : " file");
      EXPECT_TRUE(*r == text) << c.size;
    } else {
      ASSERT_FALSE(r) << c.size << (c.pipe ? " pipe" : " file");
      EXPECT_EQ(r.error().fault, FileFault::TooLarge) << c.size;
    }
  }
  // A cap of 0 still accepts empty input. The temporary descriptor stays open until the full
  // statement ends.
  auto bytes = read_all_bytes(UniqueFd(open_retry("/dev/null", O_RDONLY)).get(), 0);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
}

// A link in the target's place is replaced, never written through; a link
// (or any entry) under a temporary name makes the next name be tried.
TEST(FileIo, ReplaceNeverFollowsALink) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  spit(victim, "keep me");
  fs::create_directory(dir.path() / "d");
  UniqueFd d(open_retry((dir.path() / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::create_symlink(victim, dir.path() / "d" / "target");
  fs::create_symlink(victim, dir.path() / "d" / "tmp1");
  fs::create_symlink(dir.path() / "d" / "nowhere", dir.path() / "d" / "tmp2");  // dangling

  // The first two names are taken by links, even the dangling one, so the third is created and
  // then renamed over the target.
  ASSERT_TRUE(replace_file_at(d.get(), "target", bytes_of("new"), names({"tmp1", "tmp2", "tmp3"}),
                              FolderFlush::Required));
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "d" / "target"));
  EXPECT_EQ(slurp(dir.path() / "d" / "target"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "d" / "tmp3"));
  // symlink_status does not follow links; nothing here means the dangling tmp2 was not used to
  // create its destination.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "d" / "nowhere")));

  auto taken = replace_file_at(d.get(), "target", bytes_of("newer"), names({"tmp1", "tmp2"}), FolderFlush::Required);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().fault, FileFault::NoFreeName);
  EXPECT_EQ(slurp(dir.path() / "d" / "target"), "new");

  // A target must be a single real component; each of these is refused with EINVAL.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    auto r = replace_file_at(d.get(), bad, bytes_of("x"), names({"tmp9"}), FolderFlush::Required);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is_os(EINVAL)) << bad;
  }
  auto bad_temp = replace_file_at(d.get(), "target", bytes_of("x"), names({"../escape"}), FolderFlush::Required);
  ASSERT_FALSE(bad_temp);
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
}

// A full disk part-way through the temporary file leaves the target as it
// was and no temporary file behind; the mode asked for is the file's.
TEST(FileIo, ReplaceOnAFullDiskChangesNothing) {
  TempDir dir;
  const fs::path mnt = dir.path() / "small";
  fs::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Declared after dir, so it unmounts before dir is destroyed, also when an assertion returns
  // early.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  spit(mnt / "target", "old content");
  UniqueFd d(open_retry(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d);
  // 2 MiB cannot fit the 1 MiB file system, so the write fails part-way.
  const std::string big(2 << 20, 'z');
  auto r = replace_file(mnt / "target", bytes_of(big), names({".t1"}), FolderFlush::Required);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_os(ENOSPC));
  EXPECT_EQ(slurp(mnt / "target"), "old content");
  EXPECT_EQ(std::distance(fs::directory_iterator(mnt), fs::directory_iterator()), 1);

  StageOptions o = names({".t2"});
  o.create_mode = 0600;
  // Differs from create_mode on purpose: a umask can only clear bits, so 0600 could not become
  // 0640 unless this mode was set explicitly.
  o.set_mode = 0640;
  ASSERT_TRUE(replace_file_at(d.get(), "target", bytes_of("small"), o, FolderFlush::Required));
  EXPECT_EQ(slurp(mnt / "target"), "small");
  struct stat st {};
  ASSERT_EQ(::stat((mnt / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(mnt), fs::directory_iterator()), 1);
}

TEST(FileIo, FoldersOpenAndFlush) {
  TempDir dir;
  auto d = open_folder(dir.path());
  ASSERT_TRUE(d);
  EXPECT_TRUE(sync_folder(d->get()));
  spit(dir.path() / "file", "x");
  auto f = open_folder(dir.path() / "file");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is_os(ENOTDIR));
  auto missing = open_folder(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_os(ENOENT));
}

}  // namespace
}  // namespace kd::platform
