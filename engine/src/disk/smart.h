// Disk health: the ATA SMART data block and the NVMe SMART / health log
// page, the warnings derived from them, and the disk_details answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "common/json_text.h"
#include "disk/disk_info.h"
#include "platform/storage.h"

namespace kd {

struct NvmeHealth {
  uint8_t critical_warning = 0;
  std::optional<int32_t> temperature_c;  // absent when the drive reports 0 K
  uint8_t available_spare_pct = 0;
  uint8_t spare_threshold_pct = 0;
  uint8_t percentage_used = 0;
  uint64_t data_read_bytes = 0;
  uint64_t data_written_bytes = 0;
  uint64_t power_cycles = 0;
  uint64_t power_on_hours = 0;
  uint64_t unsafe_shutdowns = 0;
  uint64_t media_errors = 0;
};

struct SmartAttribute {
  uint8_t id = 0;
  uint8_t value = 0;
  uint8_t worst = 0;
  uint64_t raw = 0;  // 48 bits
};

struct AtaHealth {
  std::vector<SmartAttribute> attributes;
  std::optional<uint8_t> temperature_c;
  std::optional<uint32_t> power_on_hours;
  std::optional<uint64_t> power_cycles;
  std::optional<uint64_t> reallocated_sectors;
  std::optional<uint64_t> pending_sectors;
  std::optional<uint64_t> offline_uncorrectable;
  bool checksum_ok = false;
};

enum class SmartUnavailableReason : uint8_t { NeedsAdmin, BusNotSupported, NoResponse };

struct SmartUnavailable {
  SmartUnavailableReason reason = SmartUnavailableReason::NoResponse;
  std::optional<std::string> detail;
};

using SmartHealth = std::variant<NvmeHealth, AtaHealth, SmartUnavailable>;

// Parsers of the raw pages; a short span is read as if zero-padded to 512.
NvmeHealth parse_nvme_health_log(std::span<const uint8_t> page);
AtaHealth parse_ata_smart_data(std::span<const uint8_t> block);

// Warning codes, in their fixed order ("critical_warning", "wear_high", ...).
std::vector<std::string> smart_warnings(const SmartHealth& h);

OrderedJson smart_health_json(const SmartHealth& h);

struct DiskDetails {
  DiskInfo disk;
  SmartHealth smart;
  std::vector<std::string> smart_warnings;
};

// {"disk", "smart", "smart_warnings"}.
OrderedJson disk_details_json(const DiskDetails& d);

// Finds the enumerated disk (device path compared without ASCII case) and
// reads its health.  Fails with "disk not found" or the enumeration's error
// text; every problem of the drive itself is an Unavailable record.
Expected<DiskDetails, std::string> read_smart_health(platform::Storage& storage,
                                                     std::string_view device_path);
Expected<DiskDetails, std::string> read_smart_health(std::string_view device_path);

}  // namespace kd
