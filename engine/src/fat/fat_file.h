// Reading a deleted FAT file back.  A deleted file's allocation-table chain
// is cleared by the file system, so its data is taken as consecutive
// clusters from its first cluster, as far as the volume's data area reaches.
#pragma once

#include <cstdint>

#include "disk/engine_error.h"
#include "fat/fat_params.h"
#include "scan/byte_sink.h"

namespace kd {

// Delivers up to size bytes of the file whose first cluster is the low 32
// bits of record_number (a FatDirectory entry's record_number) to sink, in
// pieces of at most kFileReadPiece bytes; stops early at the end of the data
// area.  Gives the number of bytes delivered.  Errors: CorruptStructure
// "deleted file's starting cluster is out of range" (first cluster below 2 or
// past the last cluster), Io for a failed read or a failing sink.
Result<uint64_t> read_fat_file(const FatParams& p, uint64_t record_number, uint64_t size,
                               const ByteSink& sink);

}  // namespace kd
