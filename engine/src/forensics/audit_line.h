// The text form of one audit entry: a compact JSON object on one line.
#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"
#include "forensics/audit_log.h"

namespace kd::forensics {

// {"seq":N,"time_ms":N,"action":"…","detail":"…","prev":"…","hash":"…"}
// without the line feed.  The texts must be valid UTF-8.
std::string format_audit_line(const AuditEntry& e);

// Reads one line (without its line ending) as an entry: an object with the
// six keys in any order (other keys skipped, none twice) or an array of the
// six values.  The error is the reader's message, "{fault} at line 1 column {n}".
Expected<AuditEntry, std::string> parse_audit_line(std::string_view line);

}  // namespace kd::forensics
