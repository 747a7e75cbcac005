/*
 * Recognises which file system a volume holds by asking each row of one table in turn. A row
 * carries the functions for its file system, and one that is left out is null and skipped by the
 * loops, so a new type needs a row and no change to them. Boot sectors are tried first, then
 * structures further into the volume, while a separate path looks for a boot sector that survives
 * only as a backup.
 */
#include "volume_open/file_system_table.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/utf.h"
#include "exfat/exfat_file_system.h"
#include "exfat/exfat_params.h"
#include "fat/fat_file_system.h"
#include "fat/fat_params.h"
#include "ntfs/boot_sector.h"
#include "ntfs_scan/ntfs_file_system.h"

namespace kd {
namespace {

// ext2/3/4: the superblock at byte 1024, magic 0xEF53 at its byte 56; the
// volume list names it, nothing reads it yet.
std::optional<BootSectorInfo> ext_superblock(std::span<const uint8_t> head) {
  constexpr size_t kSb = 1024;
  // The label, the last field read, ends at byte 136 of the superblock, so the head must hold at
  // least 1024 + 136 = 1160 bytes.
  if (head.size() < kSb + 136) return std::nullopt;
  const auto le16 = [&](size_t at) { return static_cast<uint16_t>(head[at] | (head[at + 1] << 8)); };
  const auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(le16(at)) | (static_cast<uint32_t>(le16(at + 2)) << 16);
  };
  if (le16(kSb + 56) != 0xEF53) return std::nullopt;
  BootSectorInfo info;
  // ext2 and ext3 carry the same magic number, so they are reported as this kind too.
  info.kind = FileSystemKind::Ext4;
  // The field is a power of two: 2 gives 1024 << 2 = 4096 bytes. The limit keeps a damaged value
  // from shifting by 32 or more, which is undefined; beyond it the size keeps its default.
  if (const uint32_t log = le32(kSb + 24); log <= 16) info.cluster_size = 1024u << log;
  std::string name(reinterpret_cast<const char*>(head.data() + kSb + 120), 16);
  // A label of 16 characters has no zero byte on disk. The string's own terminator stops strlen
  // there, and shorter labels lose their padding.
  name.resize(std::strlen(name.c_str()));
  info.label = sanitize_utf8(name);
  return info;
}

constexpr FileSystemKind kNtfsKinds[] = {FileSystemKind::Ntfs};
constexpr FileSystemKind kFatKinds[] = {FileSystemKind::Fat12, FileSystemKind::Fat16, FileSystemKind::Fat32};
constexpr FileSystemKind kExfatKinds[] = {FileSystemKind::ExFat};
constexpr FileSystemKind kExtKinds[] = {FileSystemKind::Ext4};
constexpr FileSource kNtfsSources[] = {FileSource::NtfsMft, FileSource::NtfsIndex};
constexpr FileSource kFatSources[] = {FileSource::FatDirectory};
constexpr FileSource kExfatSources[] = {FileSource::ExfatDirectory};

// The order of rows is the order of asking, and the first match wins. The ext4 row has neither
// boot_sector nor probe, so only recognise_volume_head can find it.
const FileSystemType kTable[] = {
    {.name = "NTFS",
     .kinds = kNtfsKinds,
     .sources = kNtfsSources,
     .boot_sector = ntfs::classify_ntfs_boot_sector,
     .probe = probe_ntfs_file_system,
     .open = open_ntfs_file_system,
     .backup_volume_start = ntfs_backup_volume_start},
    {.name = "FAT",
     .kinds = kFatKinds,
     .sources = kFatSources,
     .boot_sector = classify_fat_boot_sector,
     .probe = probe_fat_file_system,
     .open = open_fat_file_system,
     .backup_volume_start = fat_backup_volume_start},
    {.name = "exFAT",
     .kinds = kExfatKinds,
     .sources = kExfatSources,
     .boot_sector = classify_exfat_boot_sector,
     .probe = probe_exfat_file_system,
     .open = open_exfat_file_system,
     .backup_volume_start = exfat_backup_volume_start},
    {.name = "ext4", .kinds = kExtKinds, .sources = {}, .head = ext_superblock},
};

}  // namespace

bool FileSystemType::covers(FileSystemKind k) const {
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

std::span<const FileSystemType> file_system_table() { return kTable; }

// Gives null for a kind that no row covers, so callers must test the result.
const FileSystemType* file_system_type(FileSystemKind kind) {
  for (const FileSystemType& t : kTable) {
    if (t.covers(kind)) return &t;
  }
  return nullptr;
}

std::optional<BootSectorInfo> probe_boot_sector(std::span<const uint8_t> sector) {
  if (sector.size() < 512) return std::nullopt;
  for (const FileSystemType& t : kTable) {
    if (!t.boot_sector) continue;
    if (auto info = t.boot_sector(sector.first(512))) return info;
  }
  return std::nullopt;
}

// Pass more than one sector: with only 512 bytes the boot sector checks work, but ext4 cannot be
// found.
std::optional<BootSectorInfo> recognise_volume_head(std::span<const uint8_t> head) {
  if (auto info = probe_boot_sector(head)) return info;
  for (const FileSystemType& t : kTable) {
    if (!t.head) continue;
    if (auto info = t.head(head)) return info;
  }
  return std::nullopt;
}

// Gives a backup only if no probe finds a usable first sector. Say a volume once held NTFS and was
// formatted as FAT: the NTFS probe may still find its old backup, but the FAT probe then reports a
// first sector and the answer is nothing.
std::optional<BackupBootSector> recognise_volume_backup(const ByteReader& volume) {
  std::optional<BackupBootSector> found;
  for (const FileSystemType& t : kTable) {
    if (!t.probe || !t.boot_sector) continue;
    auto boot = t.probe(volume);
    if (!boot) continue;
    if (!boot->from_backup()) return std::nullopt;  // a first sector serves
    // The first backup is kept, yet the loop goes on, because a later row may still report a first
    // sector that overrules it.
    if (found) continue;
    if (auto info = t.boot_sector(boot->bytes)) found = BackupBootSector{std::move(*info), boot->offset};
  }
  return found;
}

}  // namespace kd
