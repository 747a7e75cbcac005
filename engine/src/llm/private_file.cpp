/*
 * Replaces a file through a temporary sibling and reads one back under a size limit. The write
 * side only fills in the staging options, leaves the steps to platform::replace_file and turns its
 * fault into text. The read side folds every failure into an empty optional, so a caller cannot
 * tell a missing file from a refused one.
 */
#include "llm/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/crypto.h"
#include "common/engine_error.h"
#include "platform/file_io.h"

namespace kd::llm {
namespace {

std::string os_text(int code) { return IoError::from_errno(code).text(); }

// "{name}.tmp-" and six random letters or digits.
std::string temp_name(const std::string& leaf) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t rnd[6] = {};
  (void)random_bytes(rnd);
  std::string name = leaf + ".tmp-";
  // sizeof counts the closing NUL, so the modulus is 62 and the index stays on a letter or digit.
  for (uint8_t r : rnd) name += kChars[r % (sizeof kChars - 1)];
  return name;
}

}  // namespace

Expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string leaf = path.filename().string();
  platform::StageOptions stage;
  // The argument is ignored because each call draws a new name.
  stage.temp_name = [&](unsigned) { return temp_name(leaf); };
  stage.attempts = 100;
  stage.create_mode = 0600;
  stage.set_mode = 0600;
  stage.set_mode_must_succeed = true;
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The rename is made durable by a folder flush where the folder allows one.
  auto done = platform::replace_file(path, data, stage, platform::FolderFlush::BestEffort);
  if (done) return {};
  const platform::FileError& e = done.error();
  return unexpected(os_text(e.fault == platform::FileFault::WriteZero ? EIO : e.code));
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, size_t limit) {
  platform::UniqueFd fd(platform::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  // O_RDONLY opens a directory too, so the type is checked, on the open descriptor rather than the
  // path.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = platform::read_all(fd.get(), limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace kd::llm
