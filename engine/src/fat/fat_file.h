// Reading a deleted FAT file back.  A deleted file's allocation-table chain
// is cleared by the file system, so its data is taken as consecutive
// clusters from its first cluster, as far as the volume's data area reaches.
#pragma once

#include <cstdint>
#include <vector>

#include "common/engine_error.h"
#include "fat/fat_params.h"
#include "found/byte_sink.h"

namespace kd {

// Set in the record_number of a file that still exists (a lost volume's live
// file): its chain is kept in the allocation table and is followed.
inline constexpr uint64_t kFatChainFlag = uint64_t{1} << 40;

// Delivers up to size bytes of the file whose first cluster is the low 32
// bits of record_number (a FatDirectory entry's record_number) to sink, in
// pieces of at most kFileReadPiece bytes; stops early at the end of the data
// area.  With kFatChainFlag the clusters are taken along the file's chain
// instead, which ends at an end mark, a free, reserved or out-of-volume value
// or a repeated cluster (fewer bytes then).  Gives the number of bytes delivered.  Errors: CorruptStructure
// "deleted file's starting cluster is out of range" (first cluster below 2 or
// past the last cluster), Io for a failed read or a failing sink.
Result<uint64_t> read_fat_file(const FatParams& p, uint64_t record_number, uint64_t size,
                               const ByteSink& sink);
// The same reading into `scratch`, which grows to the largest piece and is
// kept by the caller from one file to the next (no buffer to allocate and
// clear for every file).
Result<uint64_t> read_fat_file(const FatParams& p, uint64_t record_number, uint64_t size, const ByteSink& sink,
                               std::vector<uint8_t>& scratch);

}  // namespace kd
