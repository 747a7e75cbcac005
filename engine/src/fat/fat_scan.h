// The "filesystem" phase of a FAT12/16/32 scan: every reachable directory is
// read once and its deleted files and folders are reported.
#pragma once

#include <cstdint>
#include <vector>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "disk/engine_error.h"
#include "fat/fat_params.h"

namespace kd {

// The most bytes one directory may hold: 65,536 entries of 32 bytes.
inline constexpr size_t kMaxFatDirectoryBytes = 65'536 * 32;

// Reads one directory: cluster 0 on FAT12/16 is the fixed root directory;
// any other cluster starts a chain that is read cluster by cluster through
// the first FAT until its end mark, a free, reserved or out-of-volume value,
// a repeated cluster, 1,000,000 clusters, kMaxFatDirectoryBytes, or a
// cluster whose entries end the directory.  A read failure is an error.
IoResult<std::vector<uint8_t>> read_fat_directory(const FatParams& p, uint32_t first_cluster);

// Runs the walk: Started "filesystem", batches and Progress, the last batch.
// Gives the number of files (not folders) reported.
uint64_t scan_fat_volume(EventSink& sink, const FatParams& p, const CancelFlag& cancel);

}  // namespace kd
