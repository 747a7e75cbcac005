#include "scan/scan_passes.h"

#include "ntfs/volume.h"
#include "ntfs_scan/mft_pass.h"
#include "scan/scan_entry.h"

namespace kd {
namespace {

// The NTFS phases after the MFT pass (directory index, deep scan).
NtfsScanPhases ntfs_scan_phases() { return {}; }

}  // namespace

std::optional<Expected<void, std::string>> scan_if_ntfs(EventSink& sink, CachedDeviceReader& reader,
                                                        const VolumeSource& source, bool deep_scan,
                                                        const CancelFlag& cancel, std::string* refusal) {
  auto volume = ntfs::open_ntfs_volume(reader);
  if (!volume) {
    if (refusal) *refusal = volume.error().text();
    return std::nullopt;
  }
  return scan_ntfs_volume(sink, *volume, reader, deep_scan, cancel, source.trim_enabled, ntfs_scan_phases());
}

// Until the carving loop is wired in, a FAT or exFAT scan ends here without
// a carving pass.
void carve_and_finish(EventSink& sink, CachedDeviceReader&, uint64_t, bool, const CancelFlag&,
                      uint64_t files_found, std::chrono::steady_clock::time_point phase_start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - phase_start);
  emit_scan_event(sink, ScanFinished{files_found, static_cast<uint64_t>(elapsed.count())});
}

}  // namespace kd
