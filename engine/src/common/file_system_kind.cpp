/*
 * Turns a file system kind into its fixed name with a plain switch.
 */
#include "common/file_system_kind.h"

namespace kd {

std::string_view file_system_kind_name(FileSystemKind k) {
  switch (k) {
    case FileSystemKind::Ntfs: return "Ntfs";
    case FileSystemKind::Fat12: return "Fat12";
    case FileSystemKind::Fat16: return "Fat16";
    case FileSystemKind::Fat32: return "Fat32";
    case FileSystemKind::ExFat: return "ExFat";
    case FileSystemKind::Ext4: return "Ext4";
    case FileSystemKind::Apfs: return "Apfs";
    case FileSystemKind::Unknown: return "Unknown";
  }
  // A value outside the enumerators is named like Unknown, so callers get a usable name.
  return "Unknown";
}

}  // namespace kd
