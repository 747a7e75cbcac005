/*
 * Runs faulty_fuse.py as a child process that serves an image with bad ranges, and steers it
 * through a control file. The constructor forks the child and waits for the mount; if that fails,
 * error_ says why. Tests then use hold and release on reads, with wait_for_held_read polling until
 * one is held. A positive pid_ means there is a child to reap, and the destructor relies on that.
 */
#include "testing/faulty_fuse.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/test_support.h"

#ifndef KD_TESTING_DIR
#error "KD_TESTING_DIR names the folder of faulty_fuse.py"
#endif

namespace kd::testing {
namespace {

bool mounted_file_ready(const std::filesystem::path& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One write of the whole text, as the server reads one command per write.
bool write_command(const std::filesystem::path& control, const std::string& text) {
  const int fd = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close runs even after a failed write, and its own result counts too.
  return ::close(fd) == 0 && ok;
}

}  // namespace

FaultyFuse::FaultyFuse(const std::filesystem::path& image, std::vector<ByteRange> bad,
                       const std::filesystem::path& mount_point)
    : mount_point_(mount_point), log_(mount_point.string() + ".log") {
  if (!is_root()) {
    error_ = "needs root (FUSE mount)";
    return;
  }
  if (!std::filesystem::exists("/dev/fuse")) {
    error_ = "no /dev/fuse";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(mount_point_, ec);
  std::vector<std::string> args = {python_command(), std::string(KD_TESTING_DIR) + "/faulty_fuse.py",
                                    image.string(), mount_point_.string()};
  for (const auto& r : bad) args.push_back(std::to_string(r.offset) + ":" + std::to_string(r.length));

  pid_ = ::fork();
  if (pid_ == 0) {
    // dup2 leaves close-on-exec off on the copies, so stdout and stderr stay open in the script
    // while fd itself closes.
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // The pointers lead into args, and the null ends the list for execvp. If execvp fails, _exit
    // leaves the child without running the exit handlers copied from the test process.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  // The mount takes a moment; give up after ten seconds.
  for (int i = 0; i < 1000; ++i) {
    if (mounted_file_ready(file())) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be reused; -1 keeps the destructor from waiting
      // for it or killing it.
      pid_ = -1;
      const std::string said = log();
      error_ = said.find("No module named 'fusepy'") != std::string::npos ? "needs python3-fusepy"
                                                                            : "faulty_fuse.py ended: " + said;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // pid_ stays set here, so the destructor still ends the child.
  error_ = "faulty_fuse.py did not mount " + mount_point_.string() + ": " + log();
}

FaultyFuse::~FaultyFuse() {
  if (pid_ > 0) {
    // Readers still held (a test that failed before its release) go on.
    (void)release();
    // The server ends by itself once its mount is gone.
    if (::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
    int status = 0;
    bool ended = false;
    // 500 rounds of 10 ms give the server about 5 s to end; after that it is killed, and the
    // blocking waitpid keeps it from staying a zombie.
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove(log_, ec);
}

bool FaultyFuse::hold(ByteRange range) {
  return ok() && write_command(control(), "hold " + std::to_string(range.offset) + " " + std::to_string(range.length));
}

bool FaultyFuse::release() { return ok() && write_command(control(), "release"); }

int FaultyFuse::held_reads() const {
  std::ifstream in(control());
  std::string word;
  int n = -1;
  // The text "held 2" gives 2. A file that cannot be read or says something else gives -1, which
  // wait_for_held_read treats like 0.
  if (!(in >> word >> n) || word != "held") return -1;
  return n;
}

bool FaultyFuse::wait_for_held_read(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The count is read before the clock, so even a limit of 0 checks once.
  while (held_reads() <= 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string FaultyFuse::log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kd::testing
