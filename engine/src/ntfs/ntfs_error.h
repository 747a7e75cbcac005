// The error of the NTFS volume reader: one descriptive text.  Callers that
// report it to the page wrap it as an Ntfs EngineError ("ntfs parser error: ").
#pragma once

#include <string>

#include "common/expected.h"
#include "common/engine_error.h"

namespace kd::ntfs {

struct NtfsError {
  std::string message;
  const std::string& text() const { return message; }
};

template <class T>
using NtfsResult = Expected<T, NtfsError>;

inline Unexpected<NtfsError> ntfs_fail(std::string text) { return unexpected(NtfsError{std::move(text)}); }

// "{what}: {I/O error text}" as a reader error.
inline Unexpected<NtfsError> ntfs_io_fail(const std::string& what, const IoError& e) {
  return ntfs_fail(what + ": " + e.text());
}

inline EngineError to_engine_error(const NtfsError& e) { return EngineError::ntfs(e.message); }

}  // namespace kd::ntfs
