/*
 * Decides from the first three bytes and the last FF D9 pair whether a JPEG is left alone, cut or
 * extended.
 */
#include "repair/jpeg_repair.h"

namespace kd {

RepairOutcome check_jpeg(std::span<const uint8_t> d) {
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8 || d[2] != 0xFF) {
    return RepairOutcome::damaged("missing JPEG start-of-image marker");
  }
  // The first i is size - 2, so d[i + 1] stays in range; going backwards finds the last marker
  // first.
  for (size_t i = d.size() - 1; i-- > 0;) {
    if (d[i] == 0xFF && d[i + 1] == 0xD9) {
      if (i + 2 == d.size()) return RepairOutcome::unchanged();
      return RepairOutcome::repaired(std::vector<uint8_t>(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(i + 2)),
                                     "trimmed bytes after end-of-image marker");
    }
  }
  std::vector<uint8_t> out(d.begin(), d.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  return RepairOutcome::repaired(std::move(out), "appended missing end-of-image marker");
}

}  // namespace kd
