// The JPEG check of the repair step: bytes after the last end-of-image marker
// are trimmed, and a missing marker is appended.
#pragma once

#include <span>

#include "repair/repair_outcome.h"

namespace kd {

RepairOutcome check_jpeg(std::span<const uint8_t> data);

}  // namespace kd
