// Reading an image back from the disk to check it: the whole file at once,
// or behind its writer while the copy still runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/engine_error.h"

namespace kd::forensics {

struct ReadBack {
  uint64_t length = 0;
  std::string sha256;  // 64 lower-case hex digits
  uint64_t read_while_written = 0;  // bytes read back before the writer closed the file
};

// Length and SHA-256 of a file read from the disk (direct I/O where the file
// system allows it, else after its cached pages were let go), in 1 MiB reads.
IoResult<ReadBack> hash_image_file(const std::filesystem::path& path);
// The same, telling progress (the bytes read so far) about ten times a second.
IoResult<ReadBack> hash_image_file(const std::filesystem::path& path,
                                   const std::function<void(uint64_t done)>& progress);

// Reads an image back while its writer still writes it, so that checking
// the image costs little more time than writing it.  The writer tells how
// far it has written; the image is read from the disk and hashed, on
// threads of its own, up to lag bytes behind that (each piece written out
// and its cached pages let go before it is read).  A file system kept in
// memory has no disk to wait for: there it stays only a few MiB behind.
// Once the writer has flushed and closed the file, finish() reads the rest.
//
// The result is the file as stored when finish() ends: a file opened by
// anyone else while it is followed, or changed after its writer closed it
// (the file system's change notices), no longer under its name, or of
// another length than read is read whole again from the start.  Where
// change notices cannot be had the whole file is read at finish(), after
// the close.
class ImageFollower {
 public:
  virtual ~ImageFollower() = default;
  // The first n bytes are written (n never goes down).  Any thread.
  virtual void written(uint64_t n) = 0;
  // After the writer closed the file: its length and SHA-256 as stored.
  virtual IoResult<ReadBack> finish() = 0;
  // The bytes read back so far.  Any thread.
  virtual uint64_t read_so_far() const { return 0; }
};

// How far behind the writer the read-back stays while the copy runs.
inline constexpr uint64_t kFollowLag = 64ull << 20;

// Follows the file at path, which its writer has just created.  Never fails:
// what cannot be followed is read whole at finish().
std::unique_ptr<ImageFollower> follow_image_file(const std::filesystem::path& path, uint64_t lag = kFollowLag);

}  // namespace kd::forensics
