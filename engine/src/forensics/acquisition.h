// One forensic acquisition: a bit-for-bit image of a source in a case
// folder, its SHA-256 taken while writing, a read-back verification from the
// disk (running behind the copy, finished once the image is flushed), the
// unreadable ranges, the manifest, and an audit entry per step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

// Where a run's time went (for benchmarks): the busy seconds of each stage
// of the copy, which run on threads of their own, and of the steps after it.
struct AcquisitionTimes {
  double read_s = 0;       // reading the source
  double hash_s = 0;       // hashing the chunks read
  double hash_wait_s = 0;  // the hashing stage waiting for the next chunk
  double write_s = 0;      // writing the image
  double copy_s = 0;       // the copy from its first read to its last write
  double flush_s = 0;      // the final flush and close of the image
  double read_back_s = 0;  // reading the image back and hashing it, once it is closed
  uint64_t read_back_during_copy = 0;  // bytes read back before the image was closed
  uint64_t failed_reads = 0;       // source reads that failed
  uint64_t not_retried_bytes = 0;  // listed unreadable inside a run of failing sectors, not read alone
};

// What a run uses of the world; tests replace the device, the files or the clocks.
struct AcquisitionEnv {
  std::function<Result<std::unique_ptr<platform::BlockDevice>>(const std::string&)> open_device =
      platform::open_block_device;
  ImageFiles* files = &system_image_files();
  EventSink* events = nullptr;                // "forensic-progress"; none when null
  std::function<uint64_t()> wall_ms;          // Unix ms; the system clock when empty
  std::function<uint64_t()> steady_ms;        // for pacing progress; a monotonic clock when empty
  uint64_t progress_interval_ms = 100;        // about ten events a second, plus the last
  // Asked before every chunk; true stops the run as cancelled.  Never when empty.
  std::function<bool()> cancelled;
  // The disk record of the source, kept in the manifest for the report.
  std::optional<SourceDisk> source_disk;
  // The source is that whole disk, not one of its volumes.
  bool whole_disk = false;
  // The source is a volume whose first sector is damaged, recognised by the
  // backup copy of its boot sector at this byte of it.
  std::optional<uint64_t> boot_sector_backup;
  // Filled in as the run goes when set.
  AcquisitionTimes* times = nullptr;
};

// "NAME (incomplete).img" for the image "NAME.img": the name the image is
// written under, and keeps when the run fails, is cancelled or is cut short
// (the process killed), so that no image carries the name of a finished one
// before it is complete, flushed and read back.
std::filesystem::path incomplete_image_path(const std::filesystem::path& image_path);

// Runs one acquisition of source into dest_dir/<case folder>.  Gives the
// manifest, or the first failure (code cancelled when stopped by its flag,
// source_length_unknown for a source without a length, each case field's
// own code when it is blank).  Blocking; source media are
// only read.  dest_dir must be absolute; the case folder is entered without
// following a link.  Where reads fail, the source is read the way rescue
// tools read a failing drive (see SourceRescue).  Once "acquire.start" is in
// the case log, a run that fails appends "acquire.failed" (or, stopped by
// its flag, "acquire.cancelled"), leaves its image as incomplete_image_path
// and no manifest; nothing else it wrote is removed.
Result<ImageManifest> run_acquisition(const AcquisitionEnv& env, const std::filesystem::path& dest_dir,
                                      const CaseInfo& case_info, const VolumeSource& source);

}  // namespace kd::forensics
