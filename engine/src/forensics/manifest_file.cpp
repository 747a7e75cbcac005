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

Expected<ImageManifest, std::string> read_manifest_file(const std::filesystem::path& p) {
  platform::UniqueFd fd(platform::open_retry(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return unexpected(IoError::from_errno(errno).text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::from_errno(errno).text());
  if (S_ISDIR(st.st_mode)) return unexpected(IoError::from_errno(EISDIR).text());
  if (!S_ISREG(st.st_mode)) return unexpected(std::string("the manifest is not a regular file"));
  auto read = platform::read_all(fd.get(), kMaxManifestBytes);
  if (!read && read.error().fault == platform::FileFault::TooLarge) {
    return unexpected(std::string("the manifest is larger than any this program writes"));
  }
  if (!read) return unexpected(outfile::io_error_of(read.error()).text());
  if (!is_valid_utf8(*read)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return read_manifest_text(*read);
}

}  // namespace kd::forensics
