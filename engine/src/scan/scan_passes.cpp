/*
 * Joins the scan driver to the NTFS scan and to the carving pass, passing the sink, reader and
 * cancel flag straight through.
 */
#include "scan/scan_passes.h"

#include "carve/carve_loop.h"
#include "ntfs/volume.h"
#include "ntfs_scan/mft_pass.h"
#include "ntfs_scan/ntfs_deep_scan.h"
#include "found/scan_entry.h"

namespace kd {

// The outer optional answers whether this is NTFS, the inner result whether its scan worked. A
// failed NTFS scan is thus a value holding an error, not none.
std::optional<Expected<void, std::string>> scan_if_ntfs(EventSink& sink, CachedDeviceReader& reader,
                                                        const VolumeSource& source, bool deep_scan,
                                                        const CancelFlag& cancel, std::string* refusal,
                                                        bool include_existing) {
  auto volume = ntfs::open_ntfs_volume(reader);
  if (!volume) {
    // The caller may pass null when it has no use for the reason; on success *refusal is left
    // untouched.
    if (refusal) *refusal = volume.error().text();
    return std::nullopt;
  }
  return scan_ntfs_volume(sink, *volume, reader, deep_scan, cancel, source.trim_enabled, ntfs_scan_phases(),
                          include_existing);
}

void carve_and_finish(EventSink& sink, CachedDeviceReader& reader, uint64_t total_bytes, bool deep_scan,
                      const CancelFlag& cancel, uint64_t files_found,
                      std::chrono::steady_clock::time_point phase_start, const CarveLayout& layout) {
  carve_range(sink, reader, total_bytes, deep_scan, cancel, files_found, phase_start, layout);
}

}  // namespace kd
