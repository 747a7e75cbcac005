// Crafted bytes through the ATA SMART data and NVMe health log parsers, their
// warnings and their JSON.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/json_text.h"
#include "disk/smart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const kd::SmartHealth ata = kd::parse_ata_smart_data(bytes);
  (void)kd::smart_warnings(ata);
  (void)kd::json_dump(kd::smart_health_json(ata));
  const kd::SmartHealth nvme = kd::parse_nvme_health_log(bytes);
  (void)kd::smart_warnings(nvme);
  (void)kd::json_dump(kd::smart_health_json(nvme));
  return 0;
}
