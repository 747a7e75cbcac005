// What kind of failure an error is, for code that must decide on it (the
// page, a caller that treats a stop on request apart from a failure).  The
// text beside it is for people and may change; the code and its wire name
// never do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kd {

enum class ErrorCode : uint8_t {
  Failed,                 // "failed": nothing more specific is known
  Cancelled,              // "cancelled": stopped on request
  InvalidArgument,        // "invalid_argument": a malformed or missing argument
  NotFound,               // "not_found"
  Unreadable,             // "unreadable": the data cannot be read or understood
  IoFailed,               // "io_failed": the operating system failed an I/O call
  OutOfSpace,             // "out_of_space"
  Refused,                // "refused": not allowed (permissions, a write to the source)
  Unsupported,            // "unsupported"
  KeyringUnavailable,     // "keyring_unavailable": no desktop keyring answers
  SourceLengthUnknown,    // "source_length_unknown": a source without a known length
  DestinationOnSource,    // "destination_on_source_medium"
  SameVolumeUnconfirmed,  // "same_volume_confirmation_required"
  CaseNumberRequired,     // "case_number_required"
  ExaminerRequired,       // "examiner_required"
  LegalAuthorityRequired, // "legal_authority_required"
};

// Every code, in declaration order.
std::span<const ErrorCode> all_error_codes();

// The stable wire name ("cancelled", "not_found", ...).
std::string_view error_code_name(ErrorCode code);

// The code of a wire name, or nullopt for a name that is none.
std::optional<ErrorCode> error_code_from_name(std::string_view name);

}  // namespace kd
