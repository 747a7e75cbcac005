// Unaligned little- and big-endian field reads for the carvers.  Callers
// check the offsets against the byte count first.
#pragma once

#include <cstdint>
#include <span>

namespace kd::carve_bytes {

inline uint64_t le16(std::span<const uint8_t> b, uint64_t p) {
  return static_cast<uint64_t>(b[p]) | (static_cast<uint64_t>(b[p + 1]) << 8);
}
inline uint64_t le32(std::span<const uint8_t> b, uint64_t p) {
  return le16(b, p) | (le16(b, p + 2) << 16);
}
inline uint64_t le64(std::span<const uint8_t> b, uint64_t p) {
  return le32(b, p) | (le32(b, p + 4) << 32);
}
inline uint64_t be16(std::span<const uint8_t> b, uint64_t p) {
  return (static_cast<uint64_t>(b[p]) << 8) | b[p + 1];
}
inline uint64_t be32(std::span<const uint8_t> b, uint64_t p) {
  return (be16(b, p) << 16) | be16(b, p + 2);
}
inline uint64_t be64(std::span<const uint8_t> b, uint64_t p) {
  return (be32(b, p) << 32) | be32(b, p + 4);
}

}  // namespace kd::carve_bytes
