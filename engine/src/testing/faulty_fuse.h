// A disk with unreadable sectors for tests, without device-mapper: a small
// FUSE file system (faulty_fuse.py beside this file, Debian's python3-fusepy)
// serves an image as `<mount point>/disk.img` and fails every read that
// touches one of the given byte ranges with EIO.  The file has no page cache,
// so a read-only loop device over it (LoopDevice(faulty.file())) fails exactly
// the sectors in those ranges for O_DIRECT reads; buffered reads fail the
// kernel's whole read-ahead around them, as on a real disk.
//
//   FaultyFuse faulty(image, {{8192, 4096}}, tmp / "fuse");
//   if (!faulty.ok()) GTEST_SKIP() << faulty.error();
//   LoopDevice loop(faulty.file());
//
// Unmounted (and the server waited for) when the guard goes away; detach the
// loop device first, so declare the LoopDevice after the FaultyFuse.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kd::testing {

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

class FaultyFuse {
 public:
  FaultyFuse(const std::filesystem::path& image, std::vector<ByteRange> bad,
             const std::filesystem::path& mount_point);
  ~FaultyFuse();
  FaultyFuse(const FaultyFuse&) = delete;
  FaultyFuse& operator=(const FaultyFuse&) = delete;

  // False (with the reason) when the server could not be started: not root,
  // no /dev/fuse, python3-fusepy missing.  Tests skip then.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::filesystem::path file() const { return mount_point_ / "disk.img"; }
  // The server's log: one "EIO OFFSET SIZE" line per failed read.
  std::string log() const;

 private:
  std::filesystem::path mount_point_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace kd::testing
