/*
 * Builds the two error types and derives a display text, a debug text and a code from each. The
 * factories store a kind with its payload, and the queries switch on that kind. An EngineError may
 * hold an IoError, which may in turn wrap another EngineError, so a query on one calls the same
 * query on the other until it reaches an error that wraps nothing.
 */
#include "common/engine_error.h"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace kd {
namespace {

std::string quote_debug(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned: where char is signed, the bytes of a UTF-8 sequence would be negative and
  // fall into the control branch below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

const char* kind_name(IoKind k) {
  switch (k) {
    case IoKind::Os: return "Os";
    case IoKind::Other: return "Other";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::WriteZero: return "WriteZero";
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return "Other";
}

}  // namespace

IoError IoError::from_errno(int code) {
  IoError e;
  e.kind = IoKind::Os;
  e.os_code = code;
  return e;
}

IoError IoError::custom(IoKind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string IoError::text() const {
  // A wrapped error is asked first here, in debug() and in code(): its kind is Other and its
  // message empty, so the fields below would lose what it says.
  if (inner) return inner->text();
  if (kind == IoKind::Os) {
    // Scratch space only: the message may lie elsewhere, so the returned pointer is what must be
    // read.
    char buf[256];
    // GNU strerror_r returns the message pointer.
    const char* msg = strerror_r(os_code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(os_code) + ")";
  }
  return message;
}

std::string IoError::debug() const {
  if (inner) return std::string("Custom { kind: Other, error: ") + inner->debug() + " }";
  if (kind == IoKind::Os) {
    // text() already ends in the OS number, so code 2 shows it twice: once as the code field and
    // once inside the quoted message.
    return "Os { code: " + std::to_string(os_code) + ", message: " + quote_debug(text()) + " }";
  }
  return std::string("Custom { kind: ") + kind_name(kind) + ", error: " + quote_debug(message) + " }";
}

ErrorCode IoError::code() const {
  if (inner) return inner->code();
  switch (kind) {
    case IoKind::Os:
      switch (os_code) {
        case ENOENT: return ErrorCode::NotFound;
        case ENOSPC:
        // An exhausted disk quota counts as a full disk for the caller.
        case EDQUOT: return ErrorCode::OutOfSpace;
        case EACCES:
        case EPERM:
        case EROFS: return ErrorCode::Refused;
        case ECANCELED: return ErrorCode::Cancelled;
        default: return ErrorCode::IoFailed;
      }
    case IoKind::InvalidInput: return ErrorCode::InvalidArgument;
    case IoKind::InvalidData:
    case IoKind::UnexpectedEof: return ErrorCode::Unreadable;
    case IoKind::NotFound: return ErrorCode::NotFound;
    case IoKind::PermissionDenied: return ErrorCode::Refused;
    case IoKind::WriteZero: return ErrorCode::OutOfSpace;
    case IoKind::Other: return ErrorCode::IoFailed;
  }
  return ErrorCode::IoFailed;
}

EngineError EngineError::io(IoError e) {
  EngineError r;
  r.kind_ = ErrorKind::Io;
  r.io_ = std::move(e);
  return r;
}

// Defines one factory per kind that carries only a text. code_ stays unset, so code() falls back
// to the kind until with_code() sets one.
#define KD_TEXT_VARIANT(fn, K)            \
  EngineError EngineError::fn(std::string text) { \
    EngineError r;                          \
    r.kind_ = ErrorKind::K;                 \
    r.text_ = std::move(text);              \
    return r;                               \
  }
KD_TEXT_VARIANT(unsupported_filesystem, UnsupportedFilesystem)
KD_TEXT_VARIANT(corrupt, CorruptStructure)
KD_TEXT_VARIANT(write_blocked, WriteBlocked)
KD_TEXT_VARIANT(ntfs, Ntfs)
KD_TEXT_VARIANT(platform, Platform)
#undef KD_TEXT_VARIANT

ErrorCode EngineError::code() const {
  // A code given explicitly wins over the kind, even for an Io error whose IoError would answer
  // differently.
  if (code_) return *code_;
  switch (kind_) {
    case ErrorKind::Io: return io_.code();
    case ErrorKind::UnsupportedFilesystem: return ErrorCode::Unsupported;
    case ErrorKind::CorruptStructure:
    case ErrorKind::Ntfs: return ErrorCode::Unreadable;
    case ErrorKind::WriteBlocked:
    case ErrorKind::SameVolumeDestination: return ErrorCode::Refused;
    case ErrorKind::Platform:
    case ErrorKind::Message: return ErrorCode::Failed;
  }
  return ErrorCode::Failed;
}

EngineError EngineError::same_volume() {
  EngineError r;
  r.kind_ = ErrorKind::SameVolumeDestination;
  return r;
}

std::string EngineError::text() const {
  switch (kind_) {
    case ErrorKind::Io: return "I/O error: " + io_.text();
    case ErrorKind::UnsupportedFilesystem: return "unsupported filesystem: " + text_;
    case ErrorKind::CorruptStructure: return "corrupt structure: " + text_;
    case ErrorKind::WriteBlocked: return "write to source disk is forbidden: " + text_;
    case ErrorKind::SameVolumeDestination: return "destination is on the same volume as the source";
    case ErrorKind::Ntfs: return "ntfs parser error: " + text_;
    case ErrorKind::Platform: return "platform error: " + text_;
    case ErrorKind::Message: return text_;
  }
  return text_;
}

std::string EngineError::debug() const {
  switch (kind_) {
    case ErrorKind::Io: return "Io(" + io_.debug() + ")";
    case ErrorKind::UnsupportedFilesystem: return "UnsupportedFilesystem(" + quote_debug(text_) + ")";
    case ErrorKind::CorruptStructure: return "CorruptStructure(" + quote_debug(text_) + ")";
    case ErrorKind::WriteBlocked: return "WriteBlocked(" + quote_debug(text_) + ")";
    case ErrorKind::SameVolumeDestination: return "SameVolumeDestination";
    case ErrorKind::Ntfs: return "Ntfs(" + quote_debug(text_) + ")";
    case ErrorKind::Platform: return "Platform(" + quote_debug(text_) + ")";
    case ErrorKind::Message:
      // Message is the one kind whose debug form names its code, as its text alone does not tell
      // it: Message(cancelled, "stop").
      return std::string("Message(") + std::string(error_code_name(code())) + ", " + quote_debug(text_) + ")";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const EngineError& e) { return os << e.text(); }

IoError engine_error_into_io(EngineError e) {
  IoError io;
  io.kind = IoKind::Other;
  // Shared and const, so copies of the IoError can point to one wrapped error that none of them
  // can change.
  io.inner = std::make_shared<const EngineError>(std::move(e));
  return io;
}

}  // namespace kd
