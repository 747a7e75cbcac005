/*
 * Gives each file system kind a fixed text, and "unknown" for a value without a case.
 */
#include "found/file_system.h"

namespace kd {

std::string_view file_system_name(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::Ntfs: return "NTFS";
    case FileSystemKind::Fat: return "FAT";
    case FileSystemKind::Exfat: return "exFAT";
  }
  return "unknown";
}

}  // namespace kd
