#include "volume_open/open_file_system.h"

#include <string>

#include "exfat/exfat_file_system.h"
#include "fat/fat_file_system.h"
#include "ntfs_scan/ntfs_file_system.h"

namespace kd {
namespace {

// The file systems a volume may hold, each with its probe.  Adding one here
// (and its FileSystem in its own area) is all the opener needs.
struct FileSystemProbe {
  FileSystemKind kind;
  Result<std::unique_ptr<FileSystem>> (*open)(ReadSeek& volume);
};

constexpr FileSystemProbe kFileSystems[] = {
    {FileSystemKind::Ntfs, open_ntfs_file_system},
    {FileSystemKind::Fat, open_fat_file_system},
    {FileSystemKind::Exfat, open_exfat_file_system},
};

}  // namespace

const EngineError* FileSystemRefusal::reason(FileSystemKind kind) const {
  for (const auto& [k, error] : refused) {
    if (k == kind) return &error;
  }
  return nullptr;
}

EngineError FileSystemRefusal::error() const {
  if (ambiguous()) {
    std::string kinds;
    for (size_t i = 0; i < matched.size(); ++i) {
      if (i > 0) kinds += i + 1 == matched.size() ? " and " : ", ";
      kinds += file_system_name(matched[i]);
    }
    return EngineError::unsupported_filesystem("the volume is recognised as " +
                                               std::string(matched.size() == 2 ? "both " : "") + kinds);
  }
  if (refused.empty()) return EngineError::unsupported_filesystem("no file system was probed");
  return refused.back().second;
}

OpenedFileSystem open_file_system(ReadSeek& volume) {
  FileSystemRefusal refusal;
  std::unique_ptr<FileSystem> opened;
  for (const FileSystemProbe& probe : kFileSystems) {
    (void)volume.rewind();
    auto fs = probe.open(volume);
    if (!fs) {
      refusal.refused.emplace_back(probe.kind, std::move(fs).error());
      continue;
    }
    refusal.matched.push_back(probe.kind);
    if (!opened) opened = std::move(*fs);
  }
  if (!opened || refusal.ambiguous()) return unexpected(std::move(refusal));
  return opened;
}

}  // namespace kd
