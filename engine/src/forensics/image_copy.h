// The copy of an acquisition: the source read (the way rescue tools read a
// failing one), hashed and written to the image in the source's order, each
// stage on a thread of its own, with the read-back following the writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "forensics/acquisition.h"
#include "forensics/image_files.h"
#include "forensics/records.h"
#include "forensics/source_reads.h"

namespace kd::forensics {

// Adds the seconds since the last lap to a stage's total.
class StageClock {
 public:
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return s;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

struct CopyResult {
  std::string sha256;
  std::vector<UnreadableRange> ranges;
  uint64_t written = 0;
  uint64_t not_retried = 0;  // of the ranges' bytes, those not read on their own
};

// Copies the source's total bytes into out; the follower hears of every
// write.  Gives the hash, the unreadable ranges and the count written, or
// the first failure (code cancelled when stopped by its flag; what was read
// is written all the same).
Result<CopyResult> copy_source(const AcquisitionEnv& env, SourceReads& reads, uint64_t total, ImageWriter& out,
                               ImageFollower& follower, const std::filesystem::path& image_path,
                               const std::function<uint64_t()>& steady_ms);

}  // namespace kd::forensics
