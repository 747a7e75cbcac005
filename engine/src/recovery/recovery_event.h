// The "recovery-event" records a recovery run sends to the page: per file
// FileDone or FileFailed then Progress, and once Finished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/event_sink.h"

namespace kd {

struct RecoveryProgress {
  uint32_t completed = 0;
  uint32_t total = 0;
};
struct RecoveryFileDone {
  uint64_t record_number = 0;
  std::string name;  // relative to the destination folder
  uint64_t bytes = 0;
  std::optional<std::string> repair;
  // The copy stopped at the volume's or the chain's end before the size the
  // request gave ("cut_short": true, and the size asked for as
  // "requested_size", only when set).
  bool cut_short = false;
  // A database whose write-ahead log was replayed ("wal_replayed": true), and
  // the name, relative to the destination, that keeps it as recovered.
  bool wal_replayed = false;
  std::optional<std::string> kept_as = std::nullopt;
  // The file was saved under another name than the request's (made safe, or
  // numbered because the name was taken): that name ("requested_name").
  std::optional<std::string> requested_name = std::nullopt;
  // The request said the name's first letter is not known
  // ("first_letter_unknown": true, only when set).
  bool first_letter_unknown = false;
  uint64_t requested_size = 0;  // sent with cut_short
};
struct RecoveryFileFailed {
  uint64_t record_number = 0;
  std::string name;
  std::string error;
  // Set only when the readable bytes of a file with unreadable sectors were
  // kept: the relative name they were written under, and how many bytes
  // could not be read (zero-filled there).
  std::optional<std::string> incomplete_name = std::nullopt;
  uint64_t unreadable_bytes = 0;
};
struct RecoveryFinished {
  uint32_t succeeded = 0;
  uint32_t failed = 0;
};

using RecoveryEvent = std::variant<RecoveryProgress, RecoveryFileDone, RecoveryFileFailed, RecoveryFinished>;

inline constexpr std::string_view kRecoveryEventName = "recovery-event";

// The compact JSON payload {"type": variant name, "data": {fields in order}}.
std::string recovery_event_json(const RecoveryEvent& ev);

// Sends one event; a failed delivery is dropped.
void emit_recovery_event(EventSink& sink, const RecoveryEvent& ev);

}  // namespace kd
