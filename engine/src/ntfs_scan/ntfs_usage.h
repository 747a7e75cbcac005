// The free space and label of an NTFS volume that is not mounted: the name
// of $Volume (record 3) and the clear bits of $Bitmap (record 6).
#pragma once

#include "common/byte_reader.h"
#include "found/file_system.h"
#include "ntfs/volume.h"

namespace kd {

VolumeUsage read_ntfs_usage(const ntfs::NtfsVolume& vol, const ByteReader& r);

}  // namespace kd
