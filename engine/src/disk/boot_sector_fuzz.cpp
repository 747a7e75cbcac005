// Crafted bytes through the boot-sector probe of the table of file systems
// and the volume-head reader of the volume list.
#include <cstddef>
#include <cstdint>
#include <span>

#include "disk/volume_head.h"
#include "volume_open/file_system_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto bs = kd::probe_boot_sector(bytes)) {
    if (bs->volume_size == 0 || bs->bytes_per_sector == 0) __builtin_trap();
  }
  (void)kd::probe_volume_head(bytes);
  return 0;
}
