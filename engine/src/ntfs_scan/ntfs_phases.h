// The NTFS scan's phase after the MFT pass, and what its deep scan must
// leave alone.
#pragma once

#include "found/carve_layout.h"
#include "ntfs_scan/mft_pass.h"

namespace kd {

// The volume's cluster size, and the extents of $MFT, $MFTMirr and $LogFile
// as ranges where no carve starts: the MFT pass has read the MFT's records,
// whose resident files are not carved again (with the records' fix-ups left
// in).
CarveLayout ntfs_carve_layout(const ntfs::NtfsVolume& volume, const ByteReader& stream);

// The phases after the MFT pass that a full NTFS scan runs.
NtfsScanPhases ntfs_scan_phases();

}  // namespace kd
