// What the processor offers the byte searches of the deep scan beyond the
// x86-64 baseline, asked once.
#pragma once

namespace kd {

inline bool cpu_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace kd
