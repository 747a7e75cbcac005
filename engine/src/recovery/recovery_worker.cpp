#include "recovery/recovery_worker.h"

#include "disk/device_reader.h"
#include "exfat/exfat_params.h"
#include "fat/fat_params.h"
#include "ntfs/volume.h"
#include "outfile/safe_write.h"
#include "platform/background_priority.h"
#include "recovery/fat_copy.h"
#include "recovery/ntfs_copy.h"
#include "recovery/recovery_run.h"

namespace kd {

Expected<uint32_t, std::string> recover_files_worker(EventSink& sink, const VolumeSource& source,
                                                     const std::string& dest_dir,
                                                     const std::vector<RecoverRequest>& files,
                                                     const CancelFlag& cancel, std::ostream& diagnostics) {
  const platform::BackgroundPriority background;

  auto dest = outfile::create_destination_dir(dest_dir);
  if (!dest) return unexpected(dest.error().text());

  auto opened = open_device_reader(source.device_path, source.size_bytes, source.base_offset);
  if (!opened) return unexpected(opened.error().text());
  CachedDeviceReader& device = *opened;
  const uint64_t length = device.length();

  if (auto ntfs = ntfs::open_ntfs_volume(device)) {
    NtfsFileReader reader(device, length, *ntfs);
    return run_recovery(sink, dest_dir, *dest, files, cancel, reader, diagnostics);
  }
  (void)device.rewind();
  if (auto fat = parse_fat_boot_sector(device)) {
    FatFileReader reader(device, length, *fat);
    return run_recovery(sink, dest_dir, *dest, files, cancel, reader, diagnostics);
  }
  (void)device.rewind();
  auto exfat = parse_exfat_boot_sector(device);
  if (!exfat) return unexpected(exfat.error().text());
  ExfatFileReader reader(device, length, *exfat);
  return run_recovery(sink, dest_dir, *dest, files, cancel, reader, diagnostics);
}

}  // namespace kd
