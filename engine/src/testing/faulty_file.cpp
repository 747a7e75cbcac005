/*
 * Shows an image through a Python FUSE file system on which chosen byte ranges fail. The
 * constructor checks for root and fusepy, starts the script in the background and polls until the
 * file appears; when it gives up, error_ holds the reason. The destructor unmounts if the
 * constructor saw the file come up.
 */
#include "testing/faulty_file.h"

#include <chrono>
#include <thread>

namespace kd::testing {

FaultyFile::FaultyFile(const std::filesystem::path& image, const std::vector<std::pair<uint64_t, uint64_t>>& bad) {
  if (!is_root()) {
    error_ = "needs root (FUSE)";
    return;
  }
  if (run_command("/usr/bin/python3 -c 'import fusepy'", 30).exit_code != 0) {
    error_ = "needs python3-fusepy";
    return;
  }
  std::filesystem::create_directory(dir_ / "mnt");
  std::string ranges;
  for (const auto& [start, end] : bad) ranges += " " + std::to_string(start) + ":" + std::to_string(end);
  const std::string script = std::string(KD_SOURCE_DIR) + "/engine/src/testing/faulty_file_fuse.py";
  // The file system runs in the background until it is unmounted.
  const auto r = run_command("/usr/bin/python3 " + shell_quote(script) + " " + shell_quote(image.string()) + " " +
                                 shell_quote((dir_ / "mnt").string()) + ranges + " > " +
                                 shell_quote((dir_ / "fuse.log").string()) + " 2>&1 &",
                             30);
  // Because of the trailing &, this exit code does not cover the script itself. A script that
  // fails after the launch shows up as the timeout below, with its log.
  if (r.exit_code != 0) {
    error_ = "starting the FUSE file system failed: " + r.output;
    return;
  }
  // Poll for the mount (it takes a moment to come up).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    // The mount folder starts empty, so disk.img appears once the file system serves it. With ec,
    // a failed lookup counts as not ready instead of throwing.
    if (std::filesystem::exists(file(), ec)) {
      mounted_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto log = read_file(dir_ / "fuse.log");
  error_ = "the FUSE file system did not come up: " + std::string(log.begin(), log.end());
}

FaultyFile::~FaultyFile() {
  if (mounted_) run_command("umount " + shell_quote((dir_ / "mnt").string()), 30);
}

}  // namespace kd::testing
