// The two health queries on Linux: ATA SMART READ DATA through SG_IO with
// ATA PASS-THROUGH(16), and the NVMe SMART / health log page through the
// NVMe admin ioctl.  The device is opened read-only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/expected.h"
#include "platform/storage.h"

namespace kd::platform::linux_storage {

Expected<AtaSmartReply, HealthFailure> ata_smart_read(const std::string& node);
Expected<std::vector<uint8_t>, HealthFailure> nvme_health_log(const std::string& node);

// The ATA status register from the sense data of an ATA PASS-THROUGH
// command (the ATA Return descriptor, or the fixed-format information
// field); false when the sense data hold none.
bool ata_status_from_sense(std::span<const uint8_t> sense, uint8_t& status);

}  // namespace kd::platform::linux_storage
