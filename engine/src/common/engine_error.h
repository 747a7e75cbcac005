// The one error type of the engine, and the operating-system style I/O error
// that byte streams report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
};

enum class ErrorKind : uint8_t {
  Io,
  UnsupportedFilesystem,
  CorruptStructure,
  WriteBlocked,
  SameVolumeDestination,
  Ntfs,
  Platform,
};

class EngineError {
 public:
  EngineError() = default;

  static EngineError io(IoError e);
  static EngineError io_errno(int code) { return io(IoError::from_errno(code)); }
  static EngineError unsupported_filesystem(std::string text);
  static EngineError corrupt(std::string text);
  static EngineError write_blocked(std::string text);
  static EngineError same_volume();
  static EngineError ntfs(std::string text);
  static EngineError platform(std::string text);

  ErrorKind kind() const { return kind_; }
  // The payload text of the text variants (empty for Io and SameVolumeDestination).
  const std::string& detail() const { return text_; }
  // The I/O error of an Io variant, else nullptr (the error-chain query).
  const IoError* source() const { return kind_ == ErrorKind::Io ? &io_ : nullptr; }

  // The display text, which is what the page receives.
  std::string text() const;
  // The debug form: Platform("..."), SameVolumeDestination, Io(...).
  std::string debug() const;

  bool operator==(const EngineError& o) const { return text() == o.text() && kind_ == o.kind_; }

 private:
  ErrorKind kind_ = ErrorKind::Platform;
  std::string text_;
  IoError io_;
};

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
