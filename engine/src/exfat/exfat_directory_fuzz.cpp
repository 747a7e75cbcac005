// Fuzz target: the exFAT entry-set decoder, a whole scan of the input taken
// as an exFAT volume, and the file reader on the first entries it finds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "exfat/exfat_directory.h"
#include "exfat/exfat_file.h"
#include "exfat/exfat_scan.h"

namespace {
class DiscardSink final : public kd::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  const auto entries = kd::decode_exfat_directory(bytes);
  kd::MemoryReader reader(std::move(bytes));
  if (auto p = kd::parse_exfat_boot_sector(reader)) {
    DiscardSink sink;
    (void)kd::scan_exfat_volume(sink, *p, kd::make_cancel_flag());
    size_t tried = 0;
    for (const auto& e : entries) {
      if (++tried > 4) break;
      const uint64_t record = kd::exfat_record_number(e.first_cluster, e.no_fat_chain);
      (void)kd::read_exfat_file(*p, record, std::min<uint64_t>(e.data_length, 1u << 22),
                                [](std::span<const uint8_t>) -> kd::IoResult<void> { return {}; });
    }
  }
  return 0;
}
