// The cluster size of a volume's file system, opened the way the scan opens
// it (the table of file systems): the carve of a deep scan and the recovery
// and preview of its carved files step by the same size.
#pragma once

#include <cstdint>

#include "common/byte_reader.h"

namespace kd {

// 0 when no file system (or more than one) recognises the volume (the carve
// then steps by 4,096).
uint64_t volume_cluster_size(const ByteReader& volume);

}  // namespace kd
