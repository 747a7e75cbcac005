/*
 * Decides which file system a volume holds by running the probes of the table's readable rows,
 * then opening those that matched. All probing ends before the first open, because whether a
 * backup boot sector counts depends on what the other probes found. The outcome is one opened file
 * system, or a refusal holding the reasons and the rival matches. A caller that already knows the
 * row can open it directly, without the check for rivals; both ways record where the boot sector
 * was found.
 */
#include "volume_open/open_file_system.h"

#include <algorithm>
#include <string>

namespace kd {

// The pointer leads into refused, so it lasts only as long as this refusal and its list stay
// unchanged. A kind whose row was not probed, such as ext4, also gives nullptr.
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
      // With three matches, i = 1 adds ", " and i = 2, the last, adds " and "; with two, i = 1 is
      // already the last.
      if (i > 0) kinds += i + 1 == matched.size() ? " and " : ", ";
      kinds += matched[i]->name;
    }
    return EngineError::unsupported_filesystem("the volume is recognised as " +
                                               std::string(matched.size() == 2 ? "both " : "") + kinds);
  }
  // back() must not be called on an empty list.
  if (refused.empty()) return EngineError::unsupported_filesystem("no file system was probed");
  return refused.back().second;
}

Result<void> check_entry_source(const FileSystem& fs, FileSource source) {
  if (source == FileSource::Carved || source == FileSource::CarvedFragmented) return {};
  const FileSystemType* type = file_system_type(fs.kind());
  if (type != nullptr && std::find(type->sources.begin(), type->sources.end(), source) != type->sources.end()) {
    return {};
  }
  return unexpected(EngineError::unsupported_filesystem(
      "an entry from " + std::string(file_source_name(source)) + " cannot be read from this " +
      std::string(type ? type->name : file_system_kind_name(fs.kind())) +
      " volume: another file system's scan found it"));
}

namespace {

Result<std::unique_ptr<FileSystem>> open_from(const FileSystemType& type, const ByteReader& volume,
                                              const BootSector& boot) {
  KD_TRY_ASSIGN(auto fs, type.open(volume, boot));
  fs->set_boot_sector_offset(boot.offset);
  return fs;
}

}  // namespace

Result<std::unique_ptr<FileSystem>> open_file_system_as(const FileSystemType& type, const ByteReader& volume) {
  if (!type.probe || !type.open) {
    return unexpected(EngineError::unsupported_filesystem(std::string(type.name) + " volumes cannot be read"));
  }
  // A boot sector found only as a backup copy is accepted here, whatever the first sector holds.
  KD_TRY_ASSIGN(const BootSector boot, type.probe(volume));
  return open_from(type, volume, boot);
}

OpenedFileSystem open_file_system(const ByteReader& volume) {
  FileSystemRefusal refusal;
  // Every probe first: a file system recognised by its first sector wins
  // over one recognised only by a backup copy (a copy may survive from an
  // earlier file system, or lie in another's data), so the copies count
  // only when no first sector is a valid boot sector.
  std::vector<std::pair<const FileSystemType*, BootSector>> probed;
  for (const FileSystemType& type : file_system_table()) {
    // A row that is only named leaves no trace in the refusal, neither as refused nor as matched.
    if (!type.probe || !type.open) continue;
    auto boot = type.probe(volume);
    if (!boot) {
      refusal.refused.emplace_back(&type, std::move(boot).error());
      continue;
    }
    probed.emplace_back(&type, *boot);
  }
  const bool first_sector_serves =
      std::any_of(probed.begin(), probed.end(), [](const auto& p) { return !p.second.from_backup(); });
  std::unique_ptr<FileSystem> opened;
  for (const auto& [type, boot] : probed) {
    // If FAT's first sector is valid and NTFS has only its backup, NTFS is refused here and FAT
    // opens alone. If both have only backups, both are tried and may end as ambiguous.
    if (first_sector_serves && boot.from_backup()) {
      refusal.refused.emplace_back(type, EngineError::unsupported_filesystem(
                                             "only a backup boot sector is " + std::string(type->name) +
                                             "; the first sector is another file system's"));
      continue;
    }
    auto fs = open_from(*type, volume, boot);
    if (!fs) {
      // A failed open counts as a refusal, not a match, so it cannot make the volume ambiguous. It
      // is appended after all the probe refusals: NTFS failing here would follow exFAT, and
      // without the sort below error() would report NTFS's reason instead of exFAT's.
      refusal.refused.emplace_back(type, std::move(fs).error());
      continue;
    }
    refusal.matched.push_back(type);
    // Later matches are opened too, so that matched shows the ambiguity, but just the first is
    // kept.
    if (!opened) opened = std::move(*fs);
  }
  // The reasons in the table's order, as the probes ran.
  std::stable_sort(refusal.refused.begin(), refusal.refused.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!opened || refusal.ambiguous()) return unexpected(std::move(refusal));
  return opened;
}

}  // namespace kd
