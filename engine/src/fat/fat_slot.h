// The 32-byte directory slot of FAT12/16/32: attribute bits, the deleted
// mark, and the little-endian fields the walkers read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kd::fat_slot {

inline constexpr size_t kSize = 32;
inline constexpr uint8_t kAttrLongName = 0x0F;
inline constexpr uint8_t kAttrVolumeLabel = 0x08;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kDeleted = 0xE5;

inline uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
inline uint32_t le32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

}  // namespace kd::fat_slot
