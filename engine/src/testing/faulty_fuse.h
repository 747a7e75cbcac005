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
// It can also hold reads back: after hold(range), a read of the file that
// touches the range waits until release(), and held_reads() counts the
// reads waiting (HeldDevice puts a loop device over it for that).
//
// Unmounted (and the server waited for) when the guard goes away; detach the
// loop device first, so declare the LoopDevice after the FaultyFuse.
#pragma once

#include <sys/types.h>

#include <chrono>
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
  // The server's log: one "EIO OFFSET SIZE" line per failed read, one
  // "HOLD OFFSET SIZE" line per read that waited at a hold.
  std::string log() const;

  // From now on a read that touches `range` waits until release() (which
  // lets every waiting read go on and holds none after).  False when the
  // server could not be told.
  bool hold(ByteRange range);
  bool release();
  // The reads waiting at the hold now; -1 when the server did not answer.
  int held_reads() const;
  // Waits until a read waits at the hold, at most `limit`: true then.
  bool wait_for_held_read(std::chrono::milliseconds limit) const;

 private:
  std::filesystem::path control() const { return mount_point_ / "control"; }

  std::filesystem::path mount_point_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace kd::testing
