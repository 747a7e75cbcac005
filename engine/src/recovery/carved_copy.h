// Copying carved files: a byte range of the volume, read in pieces of at most
// 1 MiB, each written at once.
#pragma once

#include <cstdint>

#include "disk/read_seek.h"
#include "recovery/recovery_run.h"

namespace kd {

inline constexpr size_t kCopyPieceBytes = 1'048'576;

// `size` bytes from byte `offset` of the volume.  Failures: "I/O error: {}"
// with "negative seek position" (an offset of 2^63 or more), "failed to fill
// whole buffer" (the device ends first) or the device's or the write's error.
CopyResult copy_volume_range(ReadSeek& volume, uint64_t offset, uint64_t size, OutputFile& out);

}  // namespace kd
