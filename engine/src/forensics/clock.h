// Wall-clock times of case records: Unix milliseconds, UTC.
#pragma once

#include <cstdint>

namespace kd::forensics {

// Unix milliseconds from a seconds/nanoseconds pair; 0 before 1970.
uint64_t unix_ms_from(int64_t seconds, int64_t nanoseconds);
// The system's precise wall-clock time in Unix milliseconds (0 before 1970).
uint64_t unix_ms_now();

}  // namespace kd::forensics
