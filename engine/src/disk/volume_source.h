// Where a volume's bytes come from.
#pragma once

#include <cstdint>
#include <string>

namespace kd {

struct VolumeSource {
  std::string device_path;   // the device node (or image file) to open read-only
  uint64_t base_offset = 0;  // the volume's first byte on that device
  uint64_t size_bytes = 0;   // the volume's size (its device size); 0 when unknown
  bool trim_enabled = false;
};

}  // namespace kd
