#include "forensics/audit_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "common/crypto.h"
#include "common/json_text.h"
#include "common/utf.h"
#include "forensics/acquisition_trail.h"
#include "forensics/audit_line.h"
#include "forensics/clock.h"
#include "forensics/durable_file.h"
#include "outfile/file_error.h"
#include "platform/file_io.h"

namespace kd::forensics {

const std::string kAuditGenesisHash(64, '0');

namespace {

// How long an append waits for another writer's lock before it gives up.
constexpr auto kLockWait = std::chrono::seconds(30);

IoError invalid_utf8() {
  return IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8");
}

// A shared or exclusive flock held for one scope.  Locks are per open file,
// so two AuditLogs of one process exclude each other like two processes do.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  // Waits a bounded time; false when the lock was not had.
  IoResult<bool> take(int fd, int kind) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      if (::flock(fd, kind | LOCK_NB) == 0) {
        fd_ = fd;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return unexpected(IoError::from_errno(errno));
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(20'000));
    }
  }

 private:
  int fd_ = -1;
};

// The running state of a chain check: the next line number and the link the
// next entry must carry.
struct ChainState {
  uint64_t lines = 0;
  std::string link = kAuditGenesisHash;
};

// Checks one line (line ending removed) against the chain.
std::optional<AuditBroken> check_line(std::string_view line, ChainState& st, AuditEntry& out) {
  const uint64_t n = ++st.lines;
  auto parsed = parse_audit_line(line);
  if (!parsed) return AuditBroken{n, "unreadable entry: " + parsed.error()};
  AuditEntry& e = *parsed;
  if (e.seq != n) return AuditBroken{n, "sequence number is " + std::to_string(e.seq)};
  if (e.prev != st.link) return AuditBroken{n, "previous-entry hash does not match"};
  if (audit_entry_hash(e.seq, e.time_ms, e.action, e.detail, e.prev) != e.hash) {
    return AuditBroken{n, "entry contents do not match their hash"};
  }
  st.link = e.hash;
  out = std::move(e);
  return std::nullopt;
}

struct ScanResult {
  uint64_t end_offset = 0;  // bytes consumed
  bool ends_with_lf = true;
  std::optional<AuditBroken> broken;
};

// Reads lines of fd from offset to the end of the file through an 8 KiB
// buffer, checking each before the next is read.  on_entry gets every
// accepted entry.  A line that is not UTF-8 ends with an I/O error.
IoResult<ScanResult> scan_lines(int fd, uint64_t offset, ChainState& st,
                                const std::function<void(AuditEntry&&)>& on_entry) {
  ScanResult r;
  r.end_offset = offset;
  std::string line;
  bool in_line = false;
  uint8_t buf[8192];
  auto finish_line = [&]() -> IoResult<bool> {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return unexpected(invalid_utf8());
    AuditEntry e;
    if (auto b = check_line(line, st, e)) {
      r.broken = std::move(b);
      return false;
    }
    on_entry(std::move(e));
    line.clear();
    return true;
  };
  for (;;) {
    const ssize_t got = platform::pread_retry(fd, buf, sizeof buf, r.end_offset);
    if (got < 0) return unexpected(IoError::from_errno(errno));
    if (got == 0) break;
    size_t i = 0;
    while (i < static_cast<size_t>(got)) {
      const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(buf + i, '\n', static_cast<size_t>(got) - i));
      const size_t stop = lf ? static_cast<size_t>(lf - buf) : static_cast<size_t>(got);
      if (line.size() + (stop - i) > kMaxAuditLineBytes) {
        // A line longer than any entry this program writes: it cannot be read.
        r.broken = AuditBroken{st.lines + 1, "unreadable entry: line longer than " +
                                                 std::to_string(kMaxAuditLineBytes) +
                                                 " bytes at line 1 column " +
                                                 std::to_string(kMaxAuditLineBytes + 1)};
        return r;
      }
      line.append(reinterpret_cast<const char*>(buf + i), stop - i);
      in_line = true;
      i = stop;
      if (lf) {
        ++i;
        KD_TRY_ASSIGN(bool ok, finish_line());
        in_line = false;
        if (!ok) return r;
      }
    }
    r.end_offset += static_cast<uint64_t>(got);
  }
  if (in_line) {
    // The last line may lack its line feed.
    r.ends_with_lf = false;
    KD_TRY_ASSIGN(bool ok, finish_line());
    (void)ok;
  }
  return r;
}

IoResult<platform::UniqueFd> open_regular(const std::filesystem::path& path, int flags, bool* created) {
  constexpr int kOpen = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  platform::UniqueFd fd(platform::open_retry(path.c_str(), flags | kOpen));
  if (created) {
    *created = false;
    if (!fd && errno == ENOENT) {
      fd = platform::UniqueFd(platform::open_retry(path.c_str(), flags | O_CREAT | O_EXCL | kOpen, 0644));
      if (fd) *created = true;
      else if (errno == EEXIST) return open_regular(path, flags, created);
    }
  }
  if (!fd && errno == ELOOP) {
    // O_NOFOLLOW: a link in place of the log is never read or written through.
    return unexpected(IoError::custom(IoKind::PermissionDenied, "\"" + path.filename().string() +
                                                                    "\" is a symbolic link; nothing is written through one"));
  }
  if (!fd) return unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return unexpected(IoError::custom(IoKind::InvalidInput, "the audit log is not a regular file"));
  }
  // Back to blocking reads and writes (O_NONBLOCK only kept a FIFO from
  // blocking the open).
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Checks the log through an open descriptor under a shared lock.
IoResult<ScanResult> check_fd(int fd, ChainState& st, const std::function<void(AuditEntry&&)>& on_entry) {
  FileLock lock;
  // Without the lock (a foreign holder) the check still runs.
  KD_TRY(lock.take(fd, LOCK_SH));
  return scan_lines(fd, 0, st, on_entry);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      char b[16];
      std::snprintf(b, sizeof b, "\\u{%x}", c);
      out += b;
      ++i;
      continue;
    }
    // U+0080..U+009F (C2 80..C2 9F) cannot be printed either.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      char b[16];
      std::snprintf(b, sizeof b, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
      out += b;
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out + "\"";
}

}  // namespace

std::string audit_entry_hash(uint64_t seq, uint64_t time_ms, std::string_view action,
                             std::string_view detail, std::string_view prev) {
  std::string text = std::to_string(seq);
  text += '|';
  text += std::to_string(time_ms);
  text += '|';
  text += action;
  text += '|';
  text += detail;
  text += '|';
  text += prev;
  return sha256_hex(text);
}

AuditVerdict AuditVerdict::make_valid(uint64_t entries, std::string last_hash) {
  AuditVerdict v;
  v.valid = true;
  v.entries = entries;
  v.last_hash = std::move(last_hash);
  return v;
}

AuditVerdict AuditVerdict::make_broken(uint64_t seq, std::string reason) {
  AuditVerdict v;
  v.valid = false;
  v.seq = seq;
  v.reason = std::move(reason);
  return v;
}

std::string AuditVerdict::debug() const {
  if (valid) {
    return "Valid { entries: " + std::to_string(entries) + ", last_hash: " + debug_quote(last_hash) + " }";
  }
  return "Broken { seq: " + std::to_string(seq) + ", reason: " + debug_quote(reason) + " }";
}

std::string AuditVerdict::to_json() const {
  OrderedJson j;
  if (valid) {
    j["status"] = "valid";
    j["entries"] = entries;
    j["last_hash"] = last_hash;
    if (unfinished) {
      OrderedJson u;
      u["seq"] = unfinished->seq;
      u["image"] = unfinished->image;
      j["unfinished"] = std::move(u);
    }
  } else {
    j["status"] = "broken";
    j["seq"] = seq;
    j["reason"] = reason;
  }
  return json_dump(j);
}

IoResult<AuditCheck> verify_audit_log(const std::filesystem::path& path) {
  AuditCheck check;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return check;  // a missing log is an empty log
  KD_TRY_ASSIGN(platform::UniqueFd fd, open_regular(path, O_RDONLY, nullptr));
  ChainState chain;
  KD_TRY_ASSIGN(ScanResult r, check_fd(fd.get(), chain, [&](AuditEntry&& e) { check.entries.push_back(std::move(e)); }));
  if (r.broken) {
    check.entries.clear();
    check.broken = std::move(r.broken);
  }
  return check;
}

IoResult<AuditVerdict> audit_log_verdict(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return AuditVerdict::make_valid(0, kAuditGenesisHash);
  KD_TRY_ASSIGN(platform::UniqueFd fd, open_regular(path, O_RDONLY, nullptr));
  ChainState chain;
  uint64_t count = 0;
  UnfinishedTracker acquisitions;
  KD_TRY_ASSIGN(ScanResult r, check_fd(fd.get(), chain, [&](AuditEntry&& e) {
    ++count;
    acquisitions.see(e);
  }));
  if (r.broken) return AuditVerdict::make_broken(r.broken->seq, r.broken->reason);
  AuditVerdict v = AuditVerdict::make_valid(count, chain.link);
  v.unfinished = acquisitions.unfinished();
  return v;
}

IoResult<AuditLog> open_audit_log(const std::filesystem::path& path) {
  bool created = false;
  KD_TRY_ASSIGN(platform::UniqueFd fd, open_regular(path, O_RDWR | O_APPEND, &created));
  if (created) KD_TRY(sync_parent_folder(path));
  ChainState chain;
  KD_TRY_ASSIGN(ScanResult r, check_fd(fd.get(), chain, [](AuditEntry&&) {}));
  if (r.broken) {
    const AuditVerdict v = AuditVerdict::make_broken(r.broken->seq, r.broken->reason);
    return unexpected(IoError::custom(IoKind::InvalidData, "audit log is broken: " + v.debug()));
  }
  AuditLog log;
  log.path_ = path;
  log.fd_ = std::move(fd);
  log.last_seq_ = chain.lines;
  log.last_hash_ = chain.link;
  log.checked_bytes_ = r.end_offset;
  log.ends_with_lf_ = r.ends_with_lf;
  return log;
}

IoResult<AuditEntry> append_audit_entry(AuditLog& log, std::string_view action, std::string_view detail) {
  if (!log.fd_) return unexpected(IoError::custom(IoKind::InvalidInput, "the audit log is not open"));
  AuditEntry e;
  e.action = sanitize_utf8(action);
  e.detail = sanitize_utf8(detail);
  e.time_ms = unix_ms_now();

  FileLock lock;
  KD_TRY_ASSIGN(bool locked, lock.take(log.fd_.get(), LOCK_EX));
  if (!locked) {
    return unexpected(IoError::custom(IoKind::Other, "the audit log is locked by another writer"));
  }

  // Under the lock: take in whatever other writers appended since our last
  // look, checking it as part of the chain.
  struct stat st {};
  if (::fstat(log.fd_.get(), &st) != 0) return unexpected(IoError::from_errno(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t last_seq = log.last_seq_;
  std::string last_hash = log.last_hash_;
  bool ends_with_lf = log.ends_with_lf_;
  if (size != log.checked_bytes_) {
    ChainState chain;
    uint64_t from = 0;
    if (size > log.checked_bytes_ && log.ends_with_lf_) {
      chain.lines = log.last_seq_;
      chain.link = log.last_hash_;
      from = log.checked_bytes_;
    }
    // Otherwise (the file shrank, or our last line lacked its line feed) the
    // whole file is checked again.
    KD_TRY_ASSIGN(ScanResult r, scan_lines(log.fd_.get(), from, chain, [](AuditEntry&&) {}));
    if (r.broken) {
      const AuditVerdict v = AuditVerdict::make_broken(r.broken->seq, r.broken->reason);
      return unexpected(IoError::custom(IoKind::InvalidData, "audit log is broken: " + v.debug()));
    }
    last_seq = chain.lines;
    last_hash = chain.link;
    ends_with_lf = r.ends_with_lf;
  }

  e.seq = last_seq + 1;
  e.prev = last_hash;
  e.hash = audit_entry_hash(e.seq, e.time_ms, e.action, e.detail, e.prev);
  std::string text;
  if (!ends_with_lf) text += '\n';  // complete the last line in the same write
  text += format_audit_line(e);
  text += '\n';
  if (text.size() > kMaxAuditLineBytes) {
    return unexpected(IoError::custom(IoKind::InvalidInput, "audit entry too long"));
  }

  auto undo = [&](IoError err) -> IoResult<AuditEntry> {
    // Take back what this append put in the file, so that a failed append
    // (a full disk) does not leave a torn line that breaks the log for good.
    // Nobody else writes while we hold the lock.
    if (::ftruncate(log.fd_.get(), static_cast<off_t>(size)) == 0) ::fsync(log.fd_.get());
    return unexpected(std::move(err));
  };
  if (auto w = platform::write_all(log.fd_.get(), text); !w) return undo(outfile::io_error_of(w.error()));
  if (::fsync(log.fd_.get()) != 0) return undo(IoError::from_errno(errno));

  log.last_seq_ = e.seq;
  log.last_hash_ = e.hash;
  log.checked_bytes_ = size + text.size();
  log.ends_with_lf_ = true;
  return e;
}

}  // namespace kd::forensics
