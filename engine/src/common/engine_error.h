// The one error type of the engine, and the operating-system style I/O error
// that byte streams report.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_code.h"
#include "common/expected.h"

namespace kd {

class EngineError;

enum class IoKind : uint8_t {
  Os,             // an operating-system error code (os_code)
  Other,          // anything else, usually a wrapped EngineError
  InvalidInput,   // e.g. "negative seek position"
  InvalidData,    // e.g. bytes that are not UTF-8
  UnexpectedEof,  // an exact read hit the end of the data
  NotFound,
  PermissionDenied,
  WriteZero,      // a write made no progress (disk full)
};

// An I/O error: an OS code, or a kind with a message, or a wrapped EngineError.
struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;
  std::string message;
  std::shared_ptr<const EngineError> inner;  // set by engine_error_into_io

  static IoError from_errno(int code);
  static IoError custom(IoKind kind, std::string message);

  // The display text: "No such file or directory (os error 2)" for an OS
  // error, the wrapped error's display text, or the message.
  std::string text() const;
  std::string debug() const;
  // The code callers decide on: the wrapped error's, or one read from the
  // kind or the OS code (ENOENT is not_found, ENOSPC out_of_space, ...).
  ErrorCode code() const;
};

enum class ErrorKind : uint8_t {
  Io,
  UnsupportedFilesystem,
  CorruptStructure,
  WriteBlocked,
  SameVolumeDestination,
  Ntfs,
  Platform,
  Message,  // a text shown as it stands, with the code given
};

class EngineError {
 public:
  EngineError() = default;
  // An error whose display text is exactly `text`.  Explicit, yet a result
  // whose error is a bare text converts into a Result (code "failed").
  explicit EngineError(std::string text, ErrorCode code = ErrorCode::Failed)
      : kind_(ErrorKind::Message), code_(code), text_(std::move(text)) {}
  // An I/O error's own text (without the "I/O error: " of io()) and code.
  static EngineError plain(const IoError& e) { return EngineError(e.text(), e.code()); }

  static EngineError io(IoError e);
  static EngineError io_errno(int code) { return io(IoError::from_errno(code)); }
  static EngineError unsupported_filesystem(std::string text);
  static EngineError corrupt(std::string text);
  static EngineError write_blocked(std::string text);
  static EngineError same_volume();
  static EngineError ntfs(std::string text);
  static EngineError platform(std::string text);

  // The display text after `prefix`, the code kept ("cannot read X: " + ...).
  EngineError prefixed(std::string_view prefix) const { return EngineError(std::string(prefix) + text(), code()); }

  // The same error with another code (the text stays).
  EngineError with_code(ErrorCode code) && {
    code_ = code;
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  // What callers decide on: the code given, else the kind's (an I/O
  // error's own code, unsupported, unreadable for damaged structures,
  // refused for a blocked write or the same volume, failed otherwise).
  ErrorCode code() const;
  // The payload text of the text variants (empty for Io and SameVolumeDestination).
  const std::string& detail() const { return text_; }
  // The I/O error of an Io variant, else nullptr (the error-chain query).
  const IoError* source() const { return kind_ == ErrorKind::Io ? &io_ : nullptr; }

  // The display text, which is what the page receives.
  std::string text() const;
  // The debug form: Platform("..."), SameVolumeDestination, Io(...).
  std::string debug() const;

  bool operator==(const EngineError& o) const {
    return text() == o.text() && kind_ == o.kind_ && code() == o.code();
  }

 private:
  ErrorKind kind_ = ErrorKind::Platform;
  std::optional<ErrorCode> code_;
  std::string text_;
  IoError io_;
};

// Writes the display text (for test and log messages).
std::ostream& operator<<(std::ostream& os, const EngineError& e);

// Wraps an EngineError as an I/O error of kind Other whose display text is
// the EngineError's display text.
IoError engine_error_into_io(EngineError e);

// The inverse view used by readers layered on ByteReader: an I/O error becomes
// an Io EngineError (its text stays the I/O error's text).
inline EngineError io_into_engine_error(IoError e) { return EngineError::io(std::move(e)); }

template <class T>
using Result = Expected<T, EngineError>;
template <class T>
using IoResult = Expected<T, IoError>;

}  // namespace kd
