// One forensic acquisition: a bit-for-bit image of a source in a case
// folder, its SHA-256 taken while writing, a read-back verification from the
// disk, the unreadable ranges, the manifest, and an audit entry per step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/event_sink.h"
#include "common/expected.h"
#include "disk/volume_source.h"
#include "forensics/image_files.h"
#include "forensics/records.h"
#include "platform/block_device.h"

namespace kd::forensics {

inline constexpr size_t kAcquireChunkBytes = 1 << 20;
inline constexpr const char* kProgressEvent = "forensic-progress";

// What a run uses of the world; tests replace the device, the files or the clocks.
struct AcquisitionEnv {
  std::function<Result<std::unique_ptr<platform::BlockDevice>>(const std::string&)> open_device =
      platform::open_block_device;
  ImageFiles* files = &system_image_files();
  EventSink* events = nullptr;                // "forensic-progress"; none when null
  std::function<uint64_t()> wall_ms;          // Unix ms; the system clock when empty
  std::function<uint64_t()> steady_ms;        // for pacing progress; a monotonic clock when empty
  uint64_t progress_interval_ms = 100;        // about ten events a second, plus the last
};

// Runs one acquisition of source into dest_dir/<case folder>.  Gives the
// manifest, or the text of the first failure.  Blocking; source media are
// only read.  Nothing it wrote is removed after a failure.
Expected<ImageManifest, std::string> run_acquisition(const AcquisitionEnv& env,
                                                     const std::filesystem::path& dest_dir,
                                                     const CaseInfo& case_info, const VolumeSource& source);

}  // namespace kd::forensics
