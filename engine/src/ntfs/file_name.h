// The $FILE_NAME and $STANDARD_INFORMATION attributes of a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ntfs/attribute_walk.h"
#include "ntfs/ntfs_error.h"

namespace kd::ntfs {

// A $FILE_NAME value (also the key of a directory index entry), fields in
// on-disk order.
struct FileNameAttr {
  uint64_t parent_reference = 0;  // low 48 bits: the parent's record number
  uint64_t created = 0;           // NTFS times: 100 ns since 1601-01-01 UTC
  uint64_t modified = 0;
  uint64_t mft_changed = 0;
  uint64_t accessed = 0;
  uint64_t allocated_size = 0;
  uint64_t data_size = 0;
  uint32_t file_attributes = 0;   // 0x10 directory (in index keys), 0x10000000 directory (in records)
  uint32_t reparse_tag = 0;
  uint8_t name_length = 0;        // UTF-16 units
  uint8_t name_space = 0;         // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
  std::vector<uint16_t> name;

  uint64_t parent_record() const { return parent_reference & 0x0000FFFFFFFFFFFFull; }
  // The name as UTF-8, each unpaired surrogate as U+FFFD.
  std::string name_utf8() const;
};

// Parses a $FILE_NAME value of at least 66 bytes whose name fits.
NtfsResult<FileNameAttr> parse_file_name(std::span<const uint8_t> value);

// The first $FILE_NAME of the walk in namespace `name_space` (any namespace
// when not given); std::nullopt when there is none.  An unreadable file-name
// attribute, or the walk's error met before a match, is an error.
NtfsResult<std::optional<FileNameAttr>> find_file_name(const AttributeWalk& walk,
                                                       std::optional<uint8_t> name_space);

// The name a program shows for a file: the Win32-and-DOS name, else the
// first of any namespace.  std::nullopt when there is none.
NtfsResult<std::optional<FileNameAttr>> preferred_file_name(const AttributeWalk& walk);

struct StandardInformation {
  uint64_t created = 0;
  uint64_t modified = 0;
  uint64_t mft_changed = 0;
  uint64_t accessed = 0;
  uint32_t file_attributes = 0;
};

// The resident $STANDARD_INFORMATION of at least 48 bytes, else an error.
NtfsResult<StandardInformation> read_standard_information(const AttributeWalk& walk);

}  // namespace kd::ntfs
