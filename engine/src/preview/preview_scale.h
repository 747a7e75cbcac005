// A photo's preview made to the size the page shows it at: a JPEG of tens of
// megapixels is decoded at a reduced scale (libjpeg's DCT scaling reads an
// eighth, a quarter or half of each block), averaged down to fit the page's
// box (or left at a reduced scale's size where that is nearly the box's),
// turned upright by its EXIF orientation and encoded again.  The page
// then receives a picture of a few hundred kilobytes instead of the file's
// megabytes; the file itself is never changed (recovery reads it anew).
//
// Found files are outside input: the decoder's memory is bounded, a
// progressive file may hold only so many scans, and whatever cannot be
// decoded gives nothing (the caller then shows the bytes as they are).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kd {

// The box a preview is shown in, in device pixels.
struct PreviewBox {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Sides of a box outside this range are taken as the nearest bound.
inline constexpr uint32_t kMinPreviewSide = 16;
inline constexpr uint32_t kMaxPreviewSide = 4096;
PreviewBox clamp_preview_box(uint64_t width, uint64_t height);

// The most a photo read for a scaled preview may hold: the answer's size no
// longer follows the file's, so a photo is read whole up to here.
inline constexpr uint64_t kScaledPhotoLimit = 33'554'432;  // 32 MiB

// The decoder's memory (a progressive file keeps every coefficient of the
// picture), the scans a progressive file may have, and the largest picture
// decoded (every block is read whatever the scale; a header may claim
// 65,500 × 65,500 pixels for a few bytes of data).
inline constexpr long kScaleMemoryLimit = 320L << 20;
inline constexpr int kScaleScanLimit = 500;
inline constexpr uint64_t kScaleMaxPixels = 200'000'000;

struct ScaledPhoto {
  std::vector<uint8_t> jpeg;
  uint32_t width = 0;   // as shown (after the orientation)
  uint32_t height = 0;
};

// The photo scaled to fit inside box (at least 92 % of the fitting size on
// each side), keeping its proportions, upright, as a baseline JPEG.  Nothing when it fits already (the file's own bytes are
// the better preview), or when it cannot be decoded whole within the bounds
// above (CMYK photos included).
std::optional<ScaledPhoto> scale_jpeg_to_box(std::span<const uint8_t> jpeg, PreviewBox box);

// The EXIF orientation (1 to 8) of a JPEG's APP1 segment body ("Exif\0\0"
// and a TIFF header); 1 when it has none or it cannot be read.
int exif_orientation(std::span<const uint8_t> app1);

}  // namespace kd
