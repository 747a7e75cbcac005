#include "volume_open/open_file_system.h"

#include <string>

namespace kd {

const EngineError* FileSystemRefusal::reason(FileSystemKind kind) const {
  for (const auto& [type, error] : refused) {
    if (type->covers(kind)) return &error;
  }
  return nullptr;
}

EngineError FileSystemRefusal::error() const {
  if (ambiguous()) {
    std::string kinds;
    for (size_t i = 0; i < matched.size(); ++i) {
      if (i > 0) kinds += i + 1 == matched.size() ? " and " : ", ";
      kinds += matched[i]->name;
    }
    return EngineError::unsupported_filesystem("the volume is recognised as " +
                                               std::string(matched.size() == 2 ? "both " : "") + kinds);
  }
  if (refused.empty()) return EngineError::unsupported_filesystem("no file system was probed");
  return refused.back().second;
}

Result<std::unique_ptr<FileSystem>> open_file_system_as(const FileSystemType& type, const ByteReader& volume) {
  if (!type.probe || !type.open) {
    return unexpected(EngineError::unsupported_filesystem(std::string(type.name) + " volumes cannot be read"));
  }
  KD_TRY_ASSIGN(const BootSector boot, type.probe(volume));
  return type.open(volume, boot);
}

OpenedFileSystem open_file_system(const ByteReader& volume) {
  FileSystemRefusal refusal;
  std::unique_ptr<FileSystem> opened;
  for (const FileSystemType& type : file_system_table()) {
    if (!type.probe) continue;
    auto fs = open_file_system_as(type, volume);
    if (!fs) {
      refusal.refused.emplace_back(&type, std::move(fs).error());
      continue;
    }
    refusal.matched.push_back(&type);
    if (!opened) opened = std::move(*fs);
  }
  if (!opened || refusal.ambiguous()) return unexpected(std::move(refusal));
  return opened;
}

}  // namespace kd
