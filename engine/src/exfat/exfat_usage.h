// The free space and label of an exFAT volume that is not mounted: the
// root directory read as the scan reads it, its volume-label entry, and the
// allocation bitmap it names read along its cluster chain as a file is.
#pragma once

#include "exfat/exfat_params.h"
#include "found/file_system.h"

namespace kd {

VolumeUsage read_exfat_usage(const ExfatParams& p);

}  // namespace kd
