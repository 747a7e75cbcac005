// An NTFS scan as the scan driver runs it (the NTFS passes, then the carve of
// a deep scan and Finished), with the passes after the MFT pass chosen by the
// test.
#pragma once

#include <chrono>
#include <string>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/expected.h"
#include "common/byte_reader.h"
#include "ntfs/volume.h"
#include "ntfs_scan/mft_pass.h"
#include "ntfs_scan/ntfs_phases.h"
#include "scan/scan_driver.h"

namespace kd::testing {

inline Expected<void, std::string> scan_ntfs_volume(EventSink& sink, const ntfs::NtfsVolume& volume,
                                                    const ByteReader& stream, bool deep_scan, const CancelFlag& cancel,
                                                    bool trim_enabled, const NtfsScanPhases& phases = {},
                                                    bool include_existing = false) {
  const auto start = std::chrono::steady_clock::now();
  auto passes = run_ntfs_scan_passes(sink, volume, stream, cancel, trim_enabled, phases, include_existing);
  if (!passes) return unexpected(std::move(passes).error());
  const CarveLayout layout = deep_scan ? ntfs_carve_layout(volume, stream) : CarveLayout();
  finish_scan(sink, stream, stream.length() != 0 ? stream.length() : volume.volume_size(), *passes, layout,
              ScanOptions{.deep_scan = deep_scan, .include_existing = include_existing, .trim_enabled = trim_enabled},
              cancel, start);
  return {};
}

}  // namespace kd::testing
