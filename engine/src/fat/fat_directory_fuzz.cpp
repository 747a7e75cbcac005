// Fuzz target: the FAT directory decoder, the orphan-cluster test, and a whole scan of the input taken
// as a FAT volume (boot sector, FAT and directories all from the input).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fat/fat_directory.h"
#include "fat/fat_orphans.h"
#include "fat/fat_scan.h"

namespace {
class DiscardSink final : public kd::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  (void)kd::walk_fat_directory(bytes);
  (void)kd::classify_fat_dir_cluster(bytes, 0x0FFFFFF5, uint64_t{1} << 40);
  kd::MemoryReader reader(std::move(bytes));
  if (auto p = kd::parse_fat_boot_sector(reader)) {
    DiscardSink sink;
    (void)kd::scan_fat_volume(sink, *p, kd::make_cancel_flag(), kd::FatScanOptions{.include_existing = size % 2 == 0});
  }
  return 0;
}
