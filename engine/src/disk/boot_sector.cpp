/*
 * Recognises a file system from the first bytes of a volume and picks out its size, serial number,
 * cluster size and label. probe_boot_sector() decides the kind from signatures and a few
 * plausibility checks, and the other functions then read fields at the offsets that belong to that
 * kind. probe_volume_head() joins these steps and tries the ext superblock only when no boot
 * sector was recognised. Nothing here keeps state or reads a device; the caller supplies the
 * bytes.
 */
#include "disk/boot_sector.h"

#include <cstring>

#include "common/utf.h"

namespace kd {
namespace {

// The little-endian helpers and bytes_are() check no bounds, so a caller must have tested the
// span's size first.
uint16_t le16(std::span<const uint8_t> s, size_t at) {
  return static_cast<uint16_t>(s[at] | (s[at + 1] << 8));
}
// The bytes are widened to unsigned before shifting, so a high byte of 0x80 or more does not reach
// the sign bit of an int.
uint32_t le32(std::span<const uint8_t> s, size_t at) {
  return static_cast<uint32_t>(s[at]) | (static_cast<uint32_t>(s[at + 1]) << 8) |
         (static_cast<uint32_t>(s[at + 2]) << 16) | (static_cast<uint32_t>(s[at + 3]) << 24);
}
uint64_t le64(std::span<const uint8_t> s, size_t at) {
  return static_cast<uint64_t>(le32(s, at)) | (static_cast<uint64_t>(le32(s, at + 4)) << 32);
}
bool bytes_are(std::span<const uint8_t> s, size_t at, std::string_view text) {
  return std::memcmp(s.data() + at, text.data(), text.size()) == 0;
}
bool is_pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A blank-padded label field; "NO NAME" (the formatter's default) is no label.
std::string padded_label(std::span<const uint8_t> s, size_t at, size_t len) {
  std::string t(reinterpret_cast<const char*>(s.data() + at), len);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  // The comparison comes after the padding is stripped, so the field matches whatever number of
  // blanks follows the text.
  if (t == "NO NAME") return {};
  return sanitize_utf8(t);
}

}  // namespace

std::string_view lost_volume_kind_name(LostVolumeKind k) {
  switch (k) {
    case LostVolumeKind::Ntfs: return "Ntfs";
    case LostVolumeKind::ExFat: return "ExFat";
    case LostVolumeKind::Fat12: return "Fat12";
    case LostVolumeKind::Fat16: return "Fat16";
    case LostVolumeKind::Fat32: return "Fat32";
  }
  // Reached only for a value outside the enumeration, since the switch covers each named kind.
  return "Ntfs";
}

FileSystemKind file_system_kind_of(LostVolumeKind k) {
  switch (k) {
    case LostVolumeKind::Ntfs: return FileSystemKind::Ntfs;
    case LostVolumeKind::ExFat: return FileSystemKind::ExFat;
    case LostVolumeKind::Fat12:
    case LostVolumeKind::Fat16: return FileSystemKind::Fat16;
    case LostVolumeKind::Fat32: return FileSystemKind::Fat32;
  }
  return FileSystemKind::Unknown;
}

std::optional<BootSectorInfo> probe_boot_sector(std::span<const uint8_t> s) {
  if (s.size() < 512) return std::nullopt;
  if (s[510] != 0x55 || s[511] != 0xAA) return std::nullopt;

  // exFAT keeps zeros where the other formats store bytes per sector, so it has to be tested
  // before the check of that field below.
  if (bytes_are(s, 3, "EXFAT   ")) {
    const uint8_t h = s[108];
    // Shifting a 64-bit value by 64 or more is undefined. With a shift of 9, a count of 2048
    // sectors gives 1 MiB.
    if (h >= 64) return std::nullopt;
    const uint64_t size = le64(s, 72) << h;
    if (size == 0) return std::nullopt;
    return BootSectorInfo{1u << (h % 32), LostVolumeKind::ExFat, size};
  }

  const uint16_t b = le16(s, 11);
  const uint8_t c = s[13];
  if (!(b == 512 || b == 1024 || b == 2048 || b == 4096) || !is_pow2(c)) return std::nullopt;

  if (bytes_are(s, 3, "NTFS    ")) {
    const uint64_t total = le64(s, 40);
    uint64_t size = 0;
    // NTFS has a 64-bit sector count, so the product can overflow; such a sector is rejected
    // rather than given a wrapped size.
    if (__builtin_mul_overflow(total, uint64_t{b}, &size) || size == 0) return std::nullopt;
    return BootSectorInfo{b, LostVolumeKind::Ntfs, size};
  }

  // FAT has no signature at byte 3 to go by, so the reserved sector count and the number of FATs
  // must be plausible before the type text is believed.
  if (le16(s, 14) == 0) return std::nullopt;
  if (s[16] != 1 && s[16] != 2) return std::nullopt;
  uint64_t total = le16(s, 19);
  // The 16-bit count is zero when the volume's sector count is kept in the 32-bit field.
  if (total == 0) total = le32(s, 32);
  LostVolumeKind kind;
  if (bytes_are(s, 82, "FAT32   ")) {
    kind = LostVolumeKind::Fat32;
  } else if (bytes_are(s, 54, "FAT12   ")) {
    kind = LostVolumeKind::Fat12;
  } else if (bytes_are(s, 54, "FAT16   ")) {
    kind = LostVolumeKind::Fat16;
  } else {
    return std::nullopt;
  }
  // This cannot overflow: total is below 2^32 and b is at most 4096.
  const uint64_t size = total * b;
  if (size == 0) return std::nullopt;
  return BootSectorInfo{b, kind, size};
}

uint64_t boot_sector_serial(std::span<const uint8_t> s, LostVolumeKind kind) {
  if (s.size() < 512) return 0;
  switch (kind) {
    case LostVolumeKind::Ntfs: return le64(s, 72);
    case LostVolumeKind::ExFat: return le32(s, 100);
    case LostVolumeKind::Fat12:
    // 0x29 marks an extended boot record; without it the serial and label fields hold nothing
    // meaningful.
    case LostVolumeKind::Fat16: return s[38] == 0x29 ? le32(s, 39) : 0;
    case LostVolumeKind::Fat32: return s[66] == 0x29 ? le32(s, 67) : 0;
  }
  return 0;
}

VolumeHeadFacts probe_volume_head(std::span<const uint8_t> head) {
  VolumeHeadFacts f;
  if (auto bs = probe_boot_sector(head)) {
    f.filesystem = file_system_kind_of(bs->kind);
    // Only the low 32 bits of an NTFS serial are shown, and a zero serial becomes an absent one.
    f.serial_number = format_volume_serial(static_cast<uint32_t>(boot_sector_serial(head, bs->kind)));
    switch (bs->kind) {
      case LostVolumeKind::ExFat: {
        // Both bytes are exponents, so they add up: 9 for 512-byte sectors and 3 for eight sectors
        // a cluster give 4096 bytes.
        const unsigned shift = unsigned{head[108]} + unsigned{head[109]};
        if (shift < 32) f.cluster_size = 1u << shift;
        break;
      }
      case LostVolumeKind::Fat12:
      case LostVolumeKind::Fat16:
        f.cluster_size = bs->bytes_per_sector * head[13];
        if (head[38] == 0x29) f.label = padded_label(head, 43, 11);
        break;
      case LostVolumeKind::Fat32:
        f.cluster_size = bs->bytes_per_sector * head[13];
        if (head[66] == 0x29) f.label = padded_label(head, 71, 11);
        break;
      case LostVolumeKind::Ntfs:
        f.cluster_size = bs->bytes_per_sector * head[13];
        break;
    }
    return f;
  }
  // ext2/3/4: the superblock at byte 1024, magic 0xEF53 at its byte 56.
  constexpr size_t kSb = 1024;
  // 136 is the end of the 16-byte name at 120, so this one size check covers the fields read
  // below.
  if (head.size() >= kSb + 136 && le16(head, kSb + 56) == 0xEF53) {
    f.filesystem = FileSystemKind::Ext4;
    const uint32_t log = le32(head, kSb + 24);
    // A value of 2 gives 4096-byte blocks; the limit keeps a damaged field from shifting out of 32
    // bits.
    if (log <= 16) f.cluster_size = 1024u << log;
    std::string name(reinterpret_cast<const char*>(head.data() + kSb + 120), 16);
    // Cuts the name at its first NUL; a name that fills all 16 bytes ends at the string's own
    // terminator.
    name.resize(std::strlen(name.c_str()));
    f.label = sanitize_utf8(name);
  }
  return f;
}

}  // namespace kd
