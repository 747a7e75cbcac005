/*
 * Loads a manifest in stages, each with its own error: open, check the file type, read up to a
 * limit, check the UTF-8, then parse.
 */
#include "forensics/manifest_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf.h"
#include "forensics/records_read.h"
#include "outfile/file_error.h"
#include "platform/file_io.h"

namespace kd::forensics {
namespace {

// A manifest larger than this is not one of ours.
constexpr uint64_t kMaxManifestBytes = 256ull << 20;

}  // namespace

Result<ImageManifest> read_manifest_file(const std::filesystem::path& p) {
  const auto os_error = [](int code) { return unexpected(EngineError::plain(IoError::from_errno(code))); };
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The type is then
  // checked on the open descriptor, so it is that of the very file that is read.
  platform::UniqueFd fd(platform::open_retry(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  // A directory can be opened read-only without an error, so EISDIR is given by hand.
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return unexpected(EngineError("the manifest is not a regular file", ErrorCode::Unreadable));
  auto read = platform::read_all(fd.get(), kMaxManifestBytes);
  // Tested before the general case below, which would turn the size limit into an ordinary I/O
  // error.
  if (!read && read.error().fault == platform::FileFault::TooLarge) {
    return unexpected(EngineError("the manifest is larger than any this program writes", ErrorCode::Unreadable));
  }
  if (!read) return unexpected(EngineError::plain(outfile::io_error_of(read.error())));
  if (!is_valid_utf8(*read)) return unexpected(EngineError("stream did not contain valid UTF-8", ErrorCode::Unreadable));
  auto m = read_manifest_text(*read);
  if (!m) return unexpected(EngineError(std::move(m).error(), ErrorCode::Unreadable));
  return std::move(m).value();
}

}  // namespace kd::forensics
