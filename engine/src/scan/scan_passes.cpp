// Until the NTFS scan and the carving loop are wired in, NTFS volumes are
// refused and FAT/exFAT scans end without a carving pass.
#include "scan/scan_passes.h"

#include "scan/scan_entry.h"

namespace kd {

std::optional<Expected<void, std::string>> scan_if_ntfs(EventSink&, CachedDeviceReader&,
                                                        const VolumeSource&, bool, const CancelFlag&,
                                                        std::string* refusal) {
  if (refusal) *refusal = "the NTFS scan is not available in this build";
  return std::nullopt;
}

void carve_and_finish(EventSink& sink, CachedDeviceReader&, uint64_t, bool, const CancelFlag&,
                      uint64_t files_found, std::chrono::steady_clock::time_point phase_start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - phase_start);
  emit_scan_event(sink, ScanFinished{files_found, static_cast<uint64_t>(elapsed.count())});
}

}  // namespace kd
