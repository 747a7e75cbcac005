#include "recovery/recovery_worker.h"

#include <algorithm>

#include "device/device_reader.h"
#include "outfile/safe_write.h"
#include "platform/background_priority.h"
#include "recovery/recovery_run.h"
#include "recovery/volume_file_reader.h"
#include "volume_open/open_file_system.h"

namespace kd {
namespace {

Expected<uint32_t, std::string> run_with(EventSink& sink, CachedDeviceReader& device, VolumeFileReader& reader,
                                         const std::string& dest_dir, const platform::UniqueFd& dest,
                                         const std::vector<RecoverRequest>& files, const CancelFlag& cancel,
                                         std::ostream& diagnostics) {
  device.set_large_reads_direct(true);
  reader.count_unreadable_of(device);
  reader.read_ahead_on(device);
  return run_recovery(sink, dest_dir, dest, files, cancel, reader, diagnostics);
}

}  // namespace

Expected<uint32_t, std::string> recover_files_from(EventSink& sink, CachedDeviceReader& device,
                                                   const std::string& dest_dir,
                                                   const std::vector<RecoverRequest>& files,
                                                   const CancelFlag& cancel, std::ostream& diagnostics) {
  if (auto refusal = outfile::relative_destination_refusal(dest_dir)) return unexpected(std::move(*refusal));
  auto dest = outfile::create_destination_dir(dest_dir);
  if (!dest) return unexpected(dest.error().text());
  const uint64_t length = device.length();
  // An unreadable sector costs its own bytes, not the file (nor the run,
  // when it lies in a block the file system's structures share).
  device.set_salvage_unreadable(true);

  auto fs = open_file_system(device);
  // Carved files are byte ranges of the volume: they are read back also
  // where no file system is recognised (a deep scan of a damaged volume or
  // of a whole disk), with the same two-fragment search the scan made.
  const bool carved_only = std::all_of(files.begin(), files.end(), [](const RecoverRequest& r) { return is_carved(r.source); });
  if (!fs && !carved_only) {
    if (const uint64_t lost = device.take_unreadable_bytes(); lost > 0 && !fs.error().ambiguous()) {
      return unexpected("I/O error: the volume's file system could not be recognised: " + std::to_string(lost) +
                        " bytes of its structures are unreadable");
    }
    return unexpected(fs.error().error().text());
  }
  if (!fs) (void)device.take_unreadable_bytes();  // the probes' reads are no file's
  VolumeFileReader reader(device, length, fs ? fs->get() : nullptr);
  return run_with(sink, device, reader, dest_dir, *dest, files, cancel, diagnostics);
}

Expected<uint32_t, std::string> recover_files_worker(EventSink& sink, const VolumeSource& source,
                                                     const std::string& dest_dir,
                                                     const std::vector<RecoverRequest>& files,
                                                     const CancelFlag& cancel, std::ostream& diagnostics) {
  const platform::BackgroundPriority background;
  if (auto refusal = outfile::relative_destination_refusal(dest_dir)) return unexpected(std::move(*refusal));
  // The destination first: a folder that cannot be made fails before the device is opened.
  if (auto dest = outfile::create_destination_dir(dest_dir); !dest) return unexpected(dest.error().text());
  auto opened = open_device_reader(source.device_path, source.size_bytes, source.base_offset);
  if (!opened) return unexpected(opened.error().text());
  return recover_files_from(sink, *opened, dest_dir, files, cancel, diagnostics);
}

}  // namespace kd
