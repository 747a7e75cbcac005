// Crafted bytes through the photo scaler of previews: the first four bytes
// choose the box, the rest is taken as a JPEG.
#include <cstddef>
#include <cstdint>
#include <span>

#include "preview/preview_scale.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const kd::PreviewBox box = kd::clamp_preview_box(uint64_t{data[0]} << 2 | (data[1] & 3), uint64_t{data[2]} << 2 | (data[3] & 3));
  const auto photo = kd::scale_jpeg_to_box(std::span<const uint8_t>(data + 4, size - 4), box);
  if (photo && (photo->width > box.width || photo->height > box.height || photo->jpeg.size() < 4)) __builtin_trap();
  (void)kd::exif_orientation(std::span<const uint8_t>(data, size));
  return 0;
}
