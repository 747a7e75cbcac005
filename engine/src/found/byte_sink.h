// Where the readers of a found file's bytes deliver them: a recovery writes
// them to the output file, a preview into its size-limited buffer.  A sink
// that fails stops the read with its error.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/engine_error.h"

namespace kd {

using ByteSink = std::function<IoResult<void>(std::span<const uint8_t>)>;

// Reads of file data are delivered in pieces of at most this many bytes.
inline constexpr size_t kFileReadPiece = 1'048'576;

}  // namespace kd
