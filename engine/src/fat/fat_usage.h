// The free space and label of a FAT volume that is not mounted: free space
// from FSInfo when it is valid (FAT32), else by counting the free entries of
// the first FAT; the label from the root directory's label entry.
#pragma once

#include "fat/fat_params.h"
#include "found/file_system.h"

namespace kd {

VolumeUsage read_fat_usage(const FatParams& p);

}  // namespace kd
