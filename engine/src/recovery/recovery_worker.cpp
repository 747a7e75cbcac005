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

// The destination folder, made with its missing parents; those it made are
// removed again when the run leaves them empty (nothing saved, nothing kept).
class Destination {
 public:
  static Expected<Destination, std::string> create(const std::string& path) {
    if (auto refusal = outfile::relative_destination_refusal(path)) return unexpected(std::move(*refusal));
    Destination d;
    auto fd = outfile::create_destination_dir(path, &d.made_);
    if (!fd) return unexpected(outfile::path_failure_text(path, fd.error()));
    d.fd_ = std::move(*fd);
    return d;
  }
  Destination() = default;
  Destination(Destination&&) = default;
  Destination& operator=(Destination&&) = default;
  ~Destination() {
    fd_.reset();
    outfile::remove_made_folders(made_);
  }
  const platform::UniqueFd& fd() const { return fd_; }

 private:
  platform::UniqueFd fd_;
  std::vector<outfile::MadeFolder> made_;
};

Expected<uint32_t, std::string> run_with(EventSink& sink, CachedDeviceReader& device, VolumeFileReader& reader,
                                         const std::string& dest_dir, const platform::UniqueFd& dest,
                                         RecoverRequestSource& files, const CancelFlag& cancel,
                                         std::ostream& diagnostics) {
  device.set_large_reads_direct(true);
  reader.count_unreadable_of(device);
  reader.read_ahead_on(device);
  return run_recovery(sink, dest_dir, dest, files, cancel, reader, diagnostics);
}

Expected<uint32_t, std::string> recover_into(EventSink& sink, CachedDeviceReader& device, const Destination& dest,
                                             const std::string& dest_dir, RecoverRequestSource& files,
                                             const CancelFlag& cancel, std::ostream& diagnostics) {
  const uint64_t length = device.length();
  // An unreadable sector costs its own bytes, not the file (nor the run,
  // when it lies in a block the file system's structures share).
  device.set_salvage_unreadable(true);

  auto fs = open_file_system(device);
  // Carved files are byte ranges of the volume: they are read back also
  // where no file system is recognised (a deep scan of a damaged volume or
  // of a whole disk), with the same two-fragment search the scan made.
  // A request read as it goes is not known whole: without a file system its
  // files that are not carved then fail one by one, each saying why.
  const bool carved_only = files.all_carved().value_or(true);
  if (!fs && !carved_only) {
    if (const uint64_t lost = device.take_unreadable_bytes(); lost > 0 && !fs.error().ambiguous()) {
      return unexpected("I/O error: the volume's file system could not be recognised: " + std::to_string(lost) +
                        " bytes of its structures are unreadable");
    }
    return unexpected(fs.error().error().text());
  }
  if (!fs) (void)device.take_unreadable_bytes();  // the probes' reads are no file's
  VolumeFileReader reader(device, length, fs ? fs->get() : nullptr);
  return run_with(sink, device, reader, dest_dir, dest.fd(), files, cancel, diagnostics);
}

}  // namespace

Expected<uint32_t, std::string> recover_files_from(EventSink& sink, CachedDeviceReader& device,
                                                   const std::string& dest_dir, RecoverRequestSource& files,
                                                   const CancelFlag& cancel, std::ostream& diagnostics) {
  KD_TRY_ASSIGN(const Destination dest, Destination::create(dest_dir));
  return recover_into(sink, device, dest, dest_dir, files, cancel, diagnostics);
}

Expected<uint32_t, std::string> recover_files_from(EventSink& sink, CachedDeviceReader& device,
                                                   const std::string& dest_dir,
                                                   const std::vector<RecoverRequest>& files,
                                                   const CancelFlag& cancel, std::ostream& diagnostics) {
  RecoverRequestList list(files);
  return recover_files_from(sink, device, dest_dir, list, cancel, diagnostics);
}

Expected<uint32_t, std::string> recover_files_worker(EventSink& sink, const VolumeSource& source,
                                                     const std::string& dest_dir, RecoverRequestSource& files,
                                                     const CancelFlag& cancel, std::ostream& diagnostics) {
  const platform::BackgroundPriority background;
  // The destination first: a folder that cannot be made fails before the device is opened.
  KD_TRY_ASSIGN(const Destination dest, Destination::create(dest_dir));
  auto opened = open_device_reader(source.device_path, source.size_bytes, source.base_offset);
  if (!opened) return unexpected(opened.error().text());
  return recover_into(sink, *opened, dest, dest_dir, files, cancel, diagnostics);
}

Expected<uint32_t, std::string> recover_files_worker(EventSink& sink, const VolumeSource& source,
                                                     const std::string& dest_dir,
                                                     const std::vector<RecoverRequest>& files,
                                                     const CancelFlag& cancel, std::ostream& diagnostics) {
  RecoverRequestList list(files);
  return recover_files_worker(sink, source, dest_dir, list, cancel, diagnostics);
}

}  // namespace kd
