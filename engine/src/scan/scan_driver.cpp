#include "scan/scan_driver.h"

#include <cstdio>

#include "disk/device_reader.h"
#include "exfat/exfat_params.h"
#include "exfat/exfat_scan.h"
#include "fat/fat_params.h"
#include "fat/fat_scan.h"
#include "platform/background_priority.h"
#include "found/scan_entry.h"
#include "scan/scan_passes.h"

namespace kd {
namespace {

// The carving pass covers the volume's device extent when it is known: the
// file system may be smaller than its partition, and its tail still holds
// data worth carving.
uint64_t carve_length(CachedDeviceReader& reader, uint64_t filesystem_bytes) {
  const uint64_t device = reader.length();
  return device != 0 ? device : filesystem_bytes;
}

}  // namespace

Expected<void, std::string> run_scan(EventSink& sink, const VolumeSource& source, bool deep_scan,
                                     const CancelFlag& cancel, bool include_existing) {
  const platform::BackgroundPriority background;

  auto opened = open_device_reader(source.device_path, source.size_bytes, source.base_offset);
  if (!opened) {
    std::string text = "failed to open " + source.device_path + ": " + opened.error().text();
    emit_scan_error(sink, text);
    return unexpected(std::move(text));
  }
  CachedDeviceReader& reader = *opened;

  std::string ntfs_refusal;
  if (auto ntfs = scan_if_ntfs(sink, reader, source, deep_scan, cancel, &ntfs_refusal, include_existing)) {
    return std::move(*ntfs);
  }

  (void)reader.rewind();
  if (auto fat = parse_fat_boot_sector(reader)) {
    const auto phase_start = std::chrono::steady_clock::now();
    const uint64_t files = scan_fat_volume(sink, *fat, cancel, FatScanOptions{.include_existing = include_existing});
    carve_and_finish(sink, reader, carve_length(reader, fat->volume_bytes()), deep_scan, cancel, files,
                     phase_start, CarveLayout(fat->cluster_size()));
    return {};
  }

  (void)reader.rewind();
  if (auto exfat = parse_exfat_boot_sector(reader)) {
    const auto phase_start = std::chrono::steady_clock::now();
    const uint64_t files = scan_exfat_volume(sink, *exfat, cancel, include_existing);
    carve_and_finish(sink, reader, carve_length(reader, exfat->volume_bytes()), deep_scan, cancel,
                     files, phase_start, CarveLayout(exfat->cluster_size()));
    return {};
  }

  std::fprintf(stderr, "[scan_disk] filesystem detection failed: %s\n", ntfs_refusal.c_str());
  std::string text(kUnsupportedFilesystemText);
  emit_scan_error(sink, text);
  return unexpected(std::move(text));
}

}  // namespace kd
