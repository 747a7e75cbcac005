// The cluster size of a volume, read from its boot sector the way the scan
// recognises it (NTFS, then FAT, then exFAT): the carve of a deep scan and
// the recovery and preview of its carved files step by the same size.
#pragma once

#include <cstdint>

#include "common/read_seek.h"

namespace kd {

// 0 when the boot sector is none of the three (the carve then steps by 4,096).
uint64_t volume_cluster_size(ReadSeek& volume);

}  // namespace kd
