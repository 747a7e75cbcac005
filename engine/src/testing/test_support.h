// Helpers for engine tests: temporary folders, running the real tools that
// make fixtures, reading and hashing files.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kd::testing {

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A folder of fixtures made once per build tree and shared by every test
// process (ctest runs each test in a process of its own): the first process
// that asks runs make(folder) under a lock, the others wait for it and find
// the folder ready.  The key names the recipe (say, its script's SHA-256), so
// a changed recipe makes a new folder.  Tests only read what is in it.
// Gives the folder, or nothing with *why set.
std::optional<std::filesystem::path> shared_fixture_dir(
    const std::string& name, const std::string& key,
    const std::function<bool(const std::filesystem::path&, std::string* why)>& make, std::string* why);

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs a command line with /bin/sh; a time-out (seconds) kills it and gives 124.
CommandResult run_command(const std::string& command_line, int timeout_seconds = 120);
// Quotes a text for the shell.
std::string shell_quote(const std::string& s);

bool is_root();
// True when the named program is on PATH.
bool have_tool(const std::string& name);
// The interpreter for the fixture scripts: Debian's, where its python3-*
// modules live and which starts without the half a second (or more, on a
// busy machine) that a version manager's wrapper earlier on PATH costs.
std::string python_command();
// Ends a child process this test started (SIGTERM, then SIGKILL after 5 s)
// and reaps it; pid becomes -1.
void stop_child(pid_t& pid);

std::vector<uint8_t> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
void write_file(const std::filesystem::path& p, const std::string& text);
std::string sha256_file_hex(const std::filesystem::path& p);

// Deterministic pseudo-random bytes.
std::vector<uint8_t> pseudo_random_bytes(size_t n, uint64_t seed);

}  // namespace kd::testing

// Skips the current test (counted as skipped) unless running as root, with the reason.
#define KD_REQUIRE_ROOT()                                                     \
  do {                                                                        \
    if (!::kd::testing::is_root()) GTEST_SKIP() << "needs root (loop devices or FUSE)"; \
  } while (0)
#define KD_REQUIRE_TOOL(name)                                                 \
  do {                                                                        \
    if (!::kd::testing::have_tool(name)) GTEST_SKIP() << "needs the tool " << (name); \
  } while (0)
