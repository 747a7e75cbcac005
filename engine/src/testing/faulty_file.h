// A disk image seen through a FUSE file system of the tests' own
// (faulty_file_fuse.py) whose reads fail with EIO on chosen byte ranges:
// unreadable sectors without device-mapper.  Attach the file read-only as a
// loop device (LoopDevice) to get a block device with bad sectors.  Unmounted
// when the guard goes away, also when the test fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_support.h"

namespace kd::testing {

class FaultyFile {
 public:
  // Serves `image` with reads failing wherever they touch [start, end) of a
  // range.  Needs root and Debian's python3-fusepy.
  FaultyFile(const std::filesystem::path& image, const std::vector<std::pair<uint64_t, uint64_t>>& bad);
  ~FaultyFile();
  FaultyFile(const FaultyFile&) = delete;
  FaultyFile& operator=(const FaultyFile&) = delete;

  // Empty when the file system is up, else why it is not (a reason to skip).
  const std::string& error() const { return error_; }
  std::filesystem::path file() const { return dir_ / "mnt" / "disk.img"; }

 private:
  TempDir dir_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace kd::testing
