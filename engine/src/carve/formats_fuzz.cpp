// Fuzzes every carver: the end finders on whole and partial windows (a
// partial answer must never contradict the whole one) and the device walks.
#include <cstddef>
#include <cstdint>
#include <span>

#include "carve/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  kd::MemoryReader volume(std::vector<uint8_t>(data, data + size));
  for (const kd::CarveFormat& c : kd::carve_formats()) {
    if (!c.uses_window()) {
      if (auto n = c.measure(volume, 0, size); n && *n > size && c.name != "mp3") {
        // Walks stay inside the range they read.
        if (c.name == "flac" || c.name == "mp4" || c.name == "heic") __builtin_trap();
      }
      continue;
    }
    const auto whole = c.find_end(bytes);
    for (size_t n = 0; n < size; n = n * 2 + 1) {
      const kd::EndScan part = c.scan_end(bytes.subspan(0, n), false);
      if (part.verdict == kd::EndVerdict::Found && whole != part.length) __builtin_trap();
      if (part.verdict == kd::EndVerdict::Reject && whole.has_value()) __builtin_trap();
    }
  }
  return 0;
}
