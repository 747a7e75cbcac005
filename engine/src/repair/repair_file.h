// The check-and-repair step for a recovered file on disk, and the deferred
// pass that replays a SQLite database's write-ahead log.
//
// A repair never destroys recovered data: a rewrite goes to a new temporary
// file in the same folder that is flushed and renamed over the file, and when
// the new content is not the old content with bytes appended (a cut, or a
// changed header), the file as recovered is first kept beside it.  A rewrite
// that fails leaves the file as recovered, and the note says so.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "repair/repair_kind.h"
#include "repair/repair_outcome.h"

namespace kd {

// Files above this size are passed through unchecked.
inline constexpr uint64_t kMaxRepairFileBytes = 268'435'456;

struct RepairNote {
  std::optional<std::string> note;  // for the FileDone event; none when nothing to say
  bool kept_original = false;       // the file as recovered was kept beside it
  std::optional<std::string> kept_name;  // the name it was kept under by this step
  bool rewritten = false;           // the repaired content was written over the file
  bool wal_replayed = false;        // the deferred pass replayed a write-ahead log into it
};

// Checks the file `file_name` of the open folder dirfd by the kind of
// `request_name` (the name the page gave, not the output name) and repairs it
// where that can be done without guessing.  Never fails.
RepairNote repair_recovered_file_at(int dirfd, std::string_view file_name, std::string_view request_name);
// The same for a full path.
RepairNote repair_recovered_file(const std::string& path, std::string_view request_name);

// The deferred pass for one recovered database: when its log lies beside it
// (wal_name, by default "{file_name}-wal"), the committed frames are applied
// and the database written back.  original_kept tells that the file as
// recovered was already kept by the first pass, so it is not kept again.
RepairNote repair_sqlite_with_wal_at(int dirfd, std::string_view file_name, bool original_kept,
                                     std::string_view wal_name = {});
RepairNote repair_sqlite_with_wal(const std::string& path, bool original_kept = false);

// Writes a Repaired outcome back over the file (the other outcomes only give
// their note).  `old_bytes` is the content the outcome was computed from.
RepairNote apply_repair_outcome(int dirfd, std::string_view file_name, std::span<const uint8_t> old_bytes,
                                RepairOutcome outcome, bool original_kept);

}  // namespace kd
