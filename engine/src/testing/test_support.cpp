/*
 * Gives tests temporary folders, shell commands with a time limit, file reading and hashing,
 * repeatable bytes, an orderly end for child processes, and fixture folders shared between
 * processes. run_command carries several of the others: TempDir unmounts with it before it
 * deletes, and have_tool asks the shell through it. shared_fixture_dir lets one process at a time
 * build, under a file lock, and shows a folder under its final name only when it is complete.
 */
#include "testing/test_support.h"

#include <filesystem>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/crypto.h"

namespace kd::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kd-test-XXXXXX";
  // mkdtemp writes the chosen name over the X letters, so it needs a writable buffer that ends in
  // a zero byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Anything mounted below would make removal fail loudly; unmount first.
  run_command("grep -o ' " + path_.string() + "[^ ]*' /proc/mounts | xargs -r -n1 umount -l 2>/dev/null", 20);
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote
      // added and the text opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

CommandResult run_command(const std::string& command_line, int timeout_seconds) {
  CommandResult r;
  // popen has a shell of its own, so the command passes through two; quoting keeps it whole for
  // the inner one. After the time limit timeout sends SIGTERM, and SIGKILL 5 seconds later if that
  // did not help.
  const std::string full = "timeout -k 5 " + std::to_string(timeout_seconds) + " /bin/sh -c " +
                           shell_quote(command_line) + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  const int status = ::pclose(p);
  // The code stays -1 when popen fails, and is also -1 when the outer shell was ended by a signal.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool is_root() { return ::geteuid() == 0; }

bool have_tool(const std::string& name) {
  return run_command("command -v " + shell_quote(name) + " >/dev/null", 10).exit_code == 0;
}

std::string python_command() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string sha256_file_hex(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  Sha256 h;
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // count, so they are hashed before the loop tests the stream again.
    const auto got = f.gcount();
    if (got > 0) h.update(std::string_view(buf.data(), static_cast<size_t>(got)));
  }
  return to_hex(h.finish());
}

std::vector<uint8_t> pseudo_random_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  // The + 1 turns seed 0 into state 1; from a state of zero the shifts below would give nothing
  // but zeros. Changing any constant here changes the bytes for every seed.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace kd::testing

namespace kd::testing {

void stop_child(pid_t& pid) {
  // To kill, 0 means the caller's own process group and -1 every process it may signal, so such
  // values must stop here. This also makes a second call harmless.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 250 rounds of 20 ms give the child 5 seconds to end by itself.
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace kd::testing

namespace kd::testing {

std::optional<std::filesystem::path> shared_fixture_dir(
    const std::string& name, const std::string& key,
    const std::function<bool(const std::filesystem::path&, std::string* why)>& make, std::string* why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = fs::path(KD_BINARY_DIR) / "test-fixtures";
  fs::create_directories(root, ec);
  const fs::path dir = root / (name + "-" + key.substr(0, 16));
  // The lock goes by name and not by key, because all keys of a name share the one ".making"
  // folder below.
  const fs::path lock_path = root / (name + ".lock");
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) {
    *why = "cannot open " + lock_path.string();
    return std::nullopt;
  }
  ::flock(lock, LOCK_EX);
  std::optional<fs::path> out;
  if (fs::exists(dir / ".ready")) {
    out = dir;
  } else {
    // A folder without the marker is incomplete. It has to go, since a rename onto a folder that
    // is not empty fails.
    fs::remove_all(dir, ec);
    const fs::path part = root / (name + ".making");
    fs::remove_all(part, ec);
    fs::create_directories(part, ec);
    if (make(part, why)) {
      // The marker is written before the rename, so the final name never appears without it. If
      // make fails, nothing is kept and the next caller tries again.
      std::ofstream(part / ".ready") << key << "\n";
      fs::rename(part, dir, ec);
      if (!ec) out = dir;
      else *why = "cannot rename " + part.string() + ": " + ec.message();
    } else {
      fs::remove_all(part, ec);
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return out;
}

}  // namespace kd::testing
