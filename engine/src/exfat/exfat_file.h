// Reading an exFAT file back, as recovery and preview do.
//
// An exFAT file is stored either along a cluster chain in the allocation
// table or, when its entry has the NoFatChain flag, as one contiguous run of
// clusters for which the table is not kept (its entries are often 0).
// Following the table for such a file yields only its first cluster, so the
// flag travels with the entry: a scan entry's record_number holds the first
// cluster in its low 32 bits and kExfatContiguousFlag for a contiguous file.
// Readers given a record_number pass it whole to read_exfat_file.
#pragma once

#include <cstdint>

#include "common/engine_error.h"
#include "exfat/exfat_params.h"
#include "found/byte_sink.h"

namespace kd {

inline constexpr uint64_t kExfatContiguousFlag = uint64_t{1} << 32;

struct ExfatFileLocator {
  uint32_t first_cluster = 0;
  bool contiguous = false;
};

inline uint64_t exfat_record_number(uint32_t first_cluster, bool contiguous) {
  return uint64_t{first_cluster} | (contiguous ? kExfatContiguousFlag : 0);
}
inline ExfatFileLocator exfat_file_locator(uint64_t record_number) {
  return {static_cast<uint32_t>(record_number), (record_number & kExfatContiguousFlag) != 0};
}

// Delivers up to size bytes of the file named by an ExfatDirectory
// record_number to sink, in pieces of at most kFileReadPiece bytes, and gives
// the count delivered.  A contiguous file is read as one run from its first
// cluster; any other along its chain: while the cluster lies in the heap and
// continues the chain (2 to 0xFFFFFFF6) and was not visited before, up to one
// cluster is read and the next is taken from the table.  Either read ends at
// the heap's end; a first cluster past the heap delivers nothing.
// Errors: CorruptStructure "cannot recover a file with no valid first
// cluster" (first cluster below 2), Io for a failed read or a failing sink
// (the bytes delivered before stay delivered).
Result<uint64_t> read_exfat_file(const ExfatParams& p, uint64_t record_number, uint64_t size,
                                 const ByteSink& sink);

}  // namespace kd
