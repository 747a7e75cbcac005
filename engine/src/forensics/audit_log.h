// The case audit log "audit.log": one JSON entry a line, each entry bound to
// the one before it by a SHA-256 chain, so that a changed, removed, inserted
// or moved line is found when the log is checked.
//
// This is the one writer of "audit.log".  Usage:
//
//   auto log = kd::forensics::open_audit_log(case_dir / "audit.log");
//   if (!log) return log.error().text();          // broken, unreadable, ...
//   auto e = kd::forensics::append_audit_entry(*log, "llm.request", "provider=...");
//   if (!e) return e.error().text();              // stop: append nothing more
//
// Appends take an exclusive lock on the file and re-read whatever other
// writers (threads or processes holding their own AuditLog) added since, so
// several open logs of one case never write the same sequence number.  Every
// entry is on disk when append_audit_entry returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.h"
#include "platform/file_io.h"

namespace kd::forensics {

// prev of the first entry, and the last hash of an empty log: 64 "0".
extern const std::string kAuditGenesisHash;

// Longest line the log holds (longer lines break a log; longer entries are
// refused by append_audit_entry).
inline constexpr size_t kMaxAuditLineBytes = 1 << 20;

struct AuditEntry {
  uint64_t seq = 0;      // 1 for the first line, equal to the line number
  uint64_t time_ms = 0;  // Unix milliseconds of the append
  std::string action;    // dotted lower-case name: "acquire.start", "llm.request"
  std::string detail;    // free text, mostly blank-separated key=value tokens
  std::string prev;      // hash of the entry before (genesis for the first)
  std::string hash;      // audit_entry_hash of the five fields above

  bool operator==(const AuditEntry&) const = default;
};

// SHA-256 (64 lower-case hex digits) of "seq|time_ms|action|detail|prev".
std::string audit_entry_hash(uint64_t seq, uint64_t time_ms, std::string_view action,
                             std::string_view detail, std::string_view prev);

// The first line that failed its check.
struct AuditBroken {
  uint64_t seq = 0;    // line number, from 1
  std::string reason;  // "unreadable entry: ...", "sequence number is N",
                       // "previous-entry hash does not match",
                       // "entry contents do not match their hash"
  bool operator==(const AuditBroken&) const = default;
};

// What verify_audit_log found: every entry in file order, or the first
// broken line (then entries is empty: nothing of a broken log is relied on).
struct AuditCheck {
  std::vector<AuditEntry> entries;
  std::optional<AuditBroken> broken;
};

// The last acquisition of a log when nothing after its "acquire.start"
// records its end ("acquire.done", "acquire.failed", "acquire.cancelled"):
// the run was cut short (the process killed), or is still going.
struct UnfinishedAcquisition {
  uint64_t seq = 0;   // the "acquire.start" entry
  std::string image;  // its image= value
  bool operator==(const UnfinishedAcquisition&) const = default;
};

struct AuditVerdict {
  bool valid = true;
  // Valid:
  uint64_t entries = 0;
  std::string last_hash;
  std::optional<UnfinishedAcquisition> unfinished;  // the chain is sound all the same
  // Broken:
  uint64_t seq = 0;
  std::string reason;

  static AuditVerdict make_valid(uint64_t entries, std::string last_hash);
  static AuditVerdict make_broken(uint64_t seq, std::string reason);
  // Valid { entries: 3, last_hash: "..." } / Broken { seq: 3, reason: "..." }
  std::string debug() const;
  // The log-check answer: {"status":"valid","entries":N,"last_hash":"..."}
  // (then "unfinished":{"seq":N,"image":"..."} when there is one) or
  // {"status":"broken","seq":N,"reason":"..."}.
  std::string to_json() const;
  bool operator==(const AuditVerdict&) const = default;
};

// Reads and checks a whole log.  A path that does not exist is an empty log.
// A line that is not UTF-8 is the I/O error "stream did not contain valid
// UTF-8"; a path that is not a regular file is an I/O error too.  Only reads.
IoResult<AuditCheck> verify_audit_log(const std::filesystem::path& path);

// verify_audit_log summed up, without keeping the entries.
IoResult<AuditVerdict> audit_log_verdict(const std::filesystem::path& path);

// A log opened for appending.  Owned by one caller at a time; the file is
// closed when it goes away.
class AuditLog {
 public:
  AuditLog(AuditLog&&) noexcept = default;
  AuditLog& operator=(AuditLog&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  uint64_t last_seq() const { return last_seq_; }
  const std::string& last_hash() const { return last_hash_; }

 private:
  AuditLog() = default;
  friend IoResult<AuditLog> open_audit_log(const std::filesystem::path& path);
  friend IoResult<AuditEntry> append_audit_entry(AuditLog& log, std::string_view action,
                                                 std::string_view detail);

  std::filesystem::path path_;
  platform::UniqueFd fd_;
  uint64_t last_seq_ = 0;
  std::string last_hash_;
  uint64_t checked_bytes_ = 0;   // length of the file as checked so far
  bool ends_with_lf_ = true;     // whether those bytes end with a line feed
};

// Checks the whole log, refuses a broken one ("audit log is broken: " and the
// verdict's debug form, kind InvalidData) and opens it for appending, creating
// it empty when it is missing.
IoResult<AuditLog> open_audit_log(const std::filesystem::path& path);

// Adds one entry (next sequence number, current time, link to the last hash)
// and flushes it to disk before returning.  Texts that are not valid UTF-8
// are stored with U+FFFD in place of the bad bytes.  On failure nothing of
// the entry stays in the file and the log's state is unchanged.
IoResult<AuditEntry> append_audit_entry(AuditLog& log, std::string_view action,
                                        std::string_view detail);

}  // namespace kd::forensics
