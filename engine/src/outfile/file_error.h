// The engine's error for a failed file operation of the platform layer.
#pragma once

#include "common/engine_error.h"
#include "platform/file_io.h"

namespace kd::outfile {

inline IoError io_error_of(const platform::FileError& e) {
  switch (e.fault) {
    case platform::FileFault::Os: break;
    case platform::FileFault::WriteZero: return IoError::custom(IoKind::WriteZero, "failed to write whole buffer");
    case platform::FileFault::TooLarge: return IoError::custom(IoKind::InvalidInput, "file too large");
    case platform::FileFault::NoFreeName:
      return IoError::custom(IoKind::Other, "no free name for a temporary file");
  }
  return IoError::from_errno(e.code);
}

// A platform result as an engine result.
template <class T>
IoResult<T> io_result(platform::FileResult<T>&& r) {
  if (!r) return unexpected(io_error_of(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace kd::outfile
