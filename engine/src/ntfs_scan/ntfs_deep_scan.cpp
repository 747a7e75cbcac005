/*
 * Carves the volume from start to end and hands each entry to the run, after the metadata passes
 * whose file counts it takes as its starting total. A read error ends this phase without failing
 * the scan.
 */
#include "ntfs_scan/ntfs_deep_scan.h"

#include <iostream>

#include "carve/carve_loop.h"
#include "ntfs_scan/index_pass.h"

namespace kd {

void run_ntfs_deep_scan(NtfsScanRun& run) {
  const uint64_t total = run.volume.volume_size();
  const auto phase_start = std::chrono::steady_clock::now();
  emit_scan_event(run.sink, ScanStarted{"deep_scan", total});
  // Captures run by reference, so it must not be kept beyond this call.
  const std::function<void(ScanEntry)> push = [&run](ScanEntry e) { run.push_entry(std::move(e)); };
  const CarvePassResult r =
      carve_pass(run.sink, run.stream, total, run.cancel, run.mft_files + run.index_entries, phase_start, push);
  if (r.error) {
    std::cerr << "[scan_disk] deep scan failed (metadata results kept): " << EngineError::io(*r.error).text()
              << "\n";
    run.carved_files = 0;
  } else {
    run.carved_files = r.carved;
  }
}

NtfsScanPhases ntfs_scan_phases() {
  NtfsScanPhases p;
  p.directory_index = run_directory_index_phase;
  p.deep_scan = run_ntfs_deep_scan;
  return p;
}

}  // namespace kd
