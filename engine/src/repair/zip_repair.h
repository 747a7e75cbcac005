// The ZIP check of the repair step (ZIP archives and the office formats built
// on them): an archive without its end record gets a new central directory
// built from its local file headers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "repair/repair_outcome.h"

namespace kd {

// One entry found while rebuilding, taken from its local file header.
struct ZipLocalEntry {
  std::vector<uint8_t> name;
  uint64_t header_offset = 0;
  uint64_t data_end = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t mod_time = 0;
  uint16_t mod_date = 0;
};

// Unchanged when an end-of-central-directory record is found in the last
// 65,557 bytes; otherwise the archive cut after its last good local entry
// with a new central directory (in ZIP64 form above 65,535 entries), or
// Damaged "no local file headers found".
RepairOutcome check_zip(std::span<const uint8_t> data);

// The local entries walked from offset 0 (exposed for tests).
std::vector<ZipLocalEntry> walk_zip_local_entries(std::span<const uint8_t> data);

}  // namespace kd
