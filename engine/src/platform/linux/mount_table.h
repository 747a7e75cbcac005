// The Linux mount table (/proc/self/mountinfo format).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::platform::linux_storage {

struct DeviceNumber {
  uint32_t major = 0;
  uint32_t minor = 0;
  bool operator==(const DeviceNumber&) const = default;
};

struct MountEntry {
  DeviceNumber dev;         // st_dev of the files in this mount (0:N for FUSE, tmpfs, ...)
  std::string root;         // the folder of the file system mounted here (bind mounts)
  std::string mount_point;  // with the table's octal escapes decoded
  std::string fs_type;
  std::string source;
  std::vector<std::string> options;  // per-mount options, then the file system's
};

// Parses mountinfo text; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// "8:17" to a device number; false when it is not one.
bool parse_device_number(std::string_view text, DeviceNumber& out);

// Whether a mount point covers a path (both absolute and canonical).
bool mount_point_covers(std::string_view mount_point, std::string_view path);

}  // namespace kd::platform::linux_storage
