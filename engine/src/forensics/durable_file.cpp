/*
 * Creates folders and replaces files so that their directory entries reach the disk along with the
 * contents. Missing folders are collected from the bottom up, then made from the top down with a
 * flush after each; replacing a file is left to the platform layer, which gets a temporary name
 * from here.
 */
#include "forensics/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "common/crypto.h"
#include "outfile/file_error.h"
#include "platform/file_io.h"

namespace kd::forensics {
namespace {

IoError last_os_error() { return IoError::from_errno(errno); }

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  std::filesystem::path parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

IoResult<void> sync_folder(const std::filesystem::path& dir) {
  KD_TRY_ASSIGN(platform::UniqueFd fd, outfile::io_result(platform::open_folder(dir)));
  // Some file systems cannot flush a folder; that is not a failure of ours.
  return outfile::io_result(platform::sync_folder(fd.get()));
}

IoResult<void> sync_parent_folder(const std::filesystem::path& path) {
  return sync_folder(parent_or_dot(path));
}

IoResult<void> create_folders_durably(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // Walk down from the first existing ancestor, making and flushing each.
  std::vector<std::filesystem::path> missing;
  // For "a/b/c" with only "a" present, missing becomes "a/b/c", "a/b"; the second loop runs
  // backwards so that each parent exists before its child.
  std::filesystem::path p = dir;
  for (int guard = 0; guard < 4096; ++guard) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return unexpected(IoError::from_errno(ENOTDIR));
      break;
    }
    // Only ENOENT means the folder is yet to be made; any other failure, such as a denied lookup,
    // ends the call before anything is created.
    if (errno != ENOENT) return unexpected(last_os_error());
    missing.push_back(p);
    std::filesystem::path parent = p.parent_path();
    // A relative path runs out of parents, and the root is its own parent; both end the walk.
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0) {
      // Someone else may create the folder between the lookup and this call, which is fine as long
      // as it is a folder.
      if (errno != EEXIST) return unexpected(last_os_error());
      struct stat st {};
      if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return unexpected(IoError::from_errno(ENOTDIR));
      }
      continue;
    }
    KD_TRY(sync_parent_folder(*it));
  }
  return {};
}

IoResult<void> write_file_atomically(const std::filesystem::path& path, std::string_view data) {
  const std::string leaf = path.filename().string();
  platform::StageOptions stage;
  // Six random bytes become twelve hex digits after the target's own name.
  stage.temp_name = [&](unsigned) {
    std::array<uint8_t, 6> rnd{};
    if (!random_bytes(rnd)) rnd = {1, 2, 3, 4, 5, 6};
    return leaf + ".tmp-" + to_hex(rnd);
  };
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return outfile::io_result(platform::replace_file(path, bytes, stage, platform::FolderFlush::Required));
}

}  // namespace kd::forensics
