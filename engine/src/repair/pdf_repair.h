// The PDF check of the repair step: a document without its %%EOF trailer in
// its last 1,024 bytes gets one appended.
#pragma once

#include <span>

#include "repair/repair_outcome.h"

namespace kd {

RepairOutcome check_pdf(std::span<const uint8_t> data);

}  // namespace kd
