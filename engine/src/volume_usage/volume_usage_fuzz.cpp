// Crafted volumes through the free-space and label readers: the first byte
// picks the file system, the rest is the volume (read from memory).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "volume_usage/volume_usage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr kd::FileSystemKind kKinds[] = {kd::FileSystemKind::Ntfs, kd::FileSystemKind::Fat16,
                                                  kd::FileSystemKind::Fat32, kd::FileSystemKind::ExFat};
  const auto kind = kKinds[data[0] % 4];
  kd::MemoryReader volume(std::vector<uint8_t>(data + 1, data + size));
  (void)kd::read_volume_usage(volume, kind);
  return 0;
}
