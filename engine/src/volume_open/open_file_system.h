// Recognises the file system of an opened volume: every file system of the
// table (file_system_table.h) that can be read is probed; exactly one must
// recognise the volume.  The scan driver, the preview and the recovery each
// open their volume here and map a refusal to their own answer.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "common/engine_error.h"
#include "common/expected.h"
#include "common/byte_reader.h"
#include "found/file_system.h"
#include "volume_open/file_system_table.h"

namespace kd {

// Why a volume was not opened: no probe recognised it, or more than one did.
struct FileSystemRefusal {
  // Each probe's reason for not recognising the volume, in the table's order
  // (NTFS, FAT, exFAT); all of them when none matched.
  std::vector<std::pair<const FileSystemType*, EngineError>> refused;
  // The file systems that recognised it, in the table's order, when more than one did.
  std::vector<const FileSystemType*> matched;

  bool ambiguous() const { return matched.size() > 1; }
  // The reason of the probe of the file system of that kind, or nullptr
  // when that probe recognised the volume.
  const EngineError* reason(FileSystemKind kind) const;
  // One error for the refusal.  Ambiguous: UnsupportedFilesystem "the volume
  // is recognised as both NTFS and FAT" (or "as NTFS, FAT and exFAT");
  // else the last probe's reason (exFAT's).
  EngineError error() const;
};

using OpenedFileSystem = Expected<std::unique_ptr<FileSystem>, FileSystemRefusal>;

// Probes the volume for each file system of the table; the one that
// recognises it borrows the reader.
OpenedFileSystem open_file_system(const ByteReader& volume);

// Whether a found file of that source can be read from fs: a carved one
// from any volume, one found in a file system's own records only from the
// file system whose scan sends that source (a FatDirectory entry's number
// means nothing to NTFS).  UnsupportedFilesystem "an entry from {source}
// cannot be read from this {name} volume: ..." otherwise.
Result<void> check_entry_source(const FileSystem& fs, FileSource source);

// Opens the volume as the file system of that row (its probe, then its
// open), or gives the probe's or the open's error.
Result<std::unique_ptr<FileSystem>> open_file_system_as(const FileSystemType& type, const ByteReader& volume);

}  // namespace kd
