// The deep-scan phase of an NTFS scan: the carving pass over the whole
// volume, its entries sharing the scan's batch and TRIM penalty.
#pragma once

#include "carve/carve_layout.h"
#include "ntfs_scan/mft_pass.h"

namespace kd {

// The volume's cluster size, and the extents of $MFT, $MFTMirr and $LogFile
// as ranges where no carve starts.
CarveLayout ntfs_carve_layout(const ntfs::NtfsVolume& volume, ReadSeek& stream);

// Sends Started "deep_scan" with the volume size, carves [0, volume size),
// and sets run.carved_files (0 when a read failed: the standard-error line
// "[scan_disk] deep scan failed (metadata results kept): {}" is written and
// the scan goes on to its end).  Sends no Finished.
void run_ntfs_deep_scan(NtfsScanRun& run);

// The phases after the MFT pass that a full NTFS scan runs.
NtfsScanPhases ntfs_scan_phases();

}  // namespace kd
