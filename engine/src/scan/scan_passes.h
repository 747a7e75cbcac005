// The passes of other areas that the scan driver calls, each behind one
// small function so the driver does not depend on their inner workings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "carve/carve_layout.h"
#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/expected.h"
#include "disk/device_reader.h"
#include "disk/volume_source.h"

namespace kd {

// Recognises NTFS on the reader and, when it is NTFS, runs the whole NTFS
// scan (its own carving pass and Finished included) and gives its result.
// Gives none when the volume is not NTFS, with the reader's reason in
// *refusal.  include_existing as for run_scan.
std::optional<Expected<void, std::string>> scan_if_ntfs(EventSink& sink, CachedDeviceReader& reader,
                                                        const VolumeSource& source, bool deep_scan,
                                                        const CancelFlag& cancel, std::string* refusal,
                                                        bool include_existing = false);

// The last step of a FAT or exFAT scan: the carving pass over total_bytes
// when deep_scan is set and the scan was not cancelled, then Finished with
// the files of both passes and the time since phase_start.  The layout gives
// the volume's cluster size to the two-fragment search.
void carve_and_finish(EventSink& sink, CachedDeviceReader& reader, uint64_t total_bytes, bool deep_scan,
                      const CancelFlag& cancel, uint64_t files_found,
                      std::chrono::steady_clock::time_point phase_start, const CarveLayout& layout);

}  // namespace kd
