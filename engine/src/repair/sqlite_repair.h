// The SQLite check of the repair step and the replay of a write-ahead log:
// a trailing partial page is cut, the header's page count is set from the
// file's length, and the committed frames of the database's log are applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "repair/repair_outcome.h"

namespace kd {

// The largest database image a log replay may build; a commit that would
// need more ends the replay before it (what was committed earlier stays).
inline constexpr size_t kMaxWalReplayImageBytes = 268'435'456;

struct WalReplay {
  std::vector<uint8_t> image;   // the database with the committed frames applied
  uint64_t frames_applied = 0;
};

// Applies every committed frame of the log to a copy of the database.  A log
// that fails its checks (size, magic number, page size, which must be the
// database's page size, header checksum) gives nullopt, and so does a log
// from which no frame was applied.
std::optional<WalReplay> replay_wal(std::span<const uint8_t> db, uint32_t db_page_size,
                                    std::span<const uint8_t> wal,
                                    size_t image_cap = kMaxWalReplayImageBytes);

// The check itself, with or without the database's log.
RepairOutcome repair_sqlite(std::span<const uint8_t> db,
                            std::optional<std::span<const uint8_t>> wal = std::nullopt,
                            size_t image_cap = kMaxWalReplayImageBytes);

// The checksum of a log: pairs of 32-bit words (big-endian when big_endian)
// folded into s1, s2.  n must be a multiple of 8.
void wal_checksum(const uint8_t* p, size_t n, bool big_endian, uint32_t& s1, uint32_t& s2);

}  // namespace kd
