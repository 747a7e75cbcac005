// On-disk constants of NTFS and little-endian field access.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace kd::ntfs {

// Attribute types.
inline constexpr uint32_t kAttrStandardInformation = 0x10;
inline constexpr uint32_t kAttrAttributeList = 0x20;
inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrData = 0x80;
inline constexpr uint32_t kAttrIndexRoot = 0x90;
inline constexpr uint32_t kAttrIndexAllocation = 0xA0;
inline constexpr uint32_t kAttrBitmap = 0xB0;
inline constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

// Attribute header flags.
inline constexpr uint16_t kAttrFlagCompressed = 0x0001;
inline constexpr uint16_t kAttrFlagEncrypted = 0x4000;
inline constexpr uint16_t kAttrFlagSparse = 0x8000;

// File record header flags.
inline constexpr uint16_t kRecordInUse = 0x0001;
inline constexpr uint16_t kRecordDirectory = 0x0002;

// Well-known record numbers.
inline constexpr uint64_t kRecordMft = 0;
inline constexpr uint64_t kRecordBitmap = 6;
inline constexpr uint64_t kRecordRoot = 5;

// File-name namespaces.
inline constexpr uint8_t kNamespacePosix = 0;
inline constexpr uint8_t kNamespaceWin32 = 1;
inline constexpr uint8_t kNamespaceDos = 2;
inline constexpr uint8_t kNamespaceWin32AndDos = 3;

// Update sequences protect every 512-byte stride of a record or index block.
inline constexpr size_t kUpdateSequenceStride = 512;

inline constexpr uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFull;
inline uint64_t record_number_of(uint64_t reference) { return reference & kRecordNumberMask; }

inline uint8_t le8(std::span<const uint8_t> b, size_t off) { return b[off]; }
inline uint16_t le16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline uint32_t le32(std::span<const uint8_t> b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;  // the engine only runs on little-endian machines
}
inline uint64_t le64(std::span<const uint8_t> b, size_t off) {
  uint64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}

}  // namespace kd::ntfs
