// The directory-index phase of an NTFS scan: names kept in the index blocks
// of directories whose file record no longer carries them (the record was
// reused, or the file is otherwise gone), listed as NtfsIndex entries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ntfs_scan/mft_pass.h"

namespace kd {

// One name of an index block, as the phase reads it.
struct IndexBlockName {
  uint64_t record = 0;  // low 48 bits of the entry's file reference
  std::string name;     // UTF-8
  uint64_t size = 0;    // the key's data size
};

// One entry of an index node with a usable file-name key.
struct IndexNodeKey {
  uint64_t reference = 0;         // the entry's file reference (record number and sequence)
  uint64_t parent_reference = 0;  // the key's parent reference
  std::string name;               // UTF-8, never empty, "." or ".."
  uint8_t name_space = 0;
  uint64_t size = 0;              // the key's data size
  uint32_t file_attributes = 0;
  uint64_t created = 0, modified = 0;  // NTFS times of the key
};

// The keys of the index node whose header (entries offset, index length,
// allocated length) lies at header_at: 24 in an "INDX" block whose fix-ups
// are applied, 16 in an $INDEX_ROOT value.  Entries up to the node's last
// entry, at most 4,096; entries whose key cannot be read are passed over.
std::vector<IndexNodeKey> parse_index_node_keys(std::span<const uint8_t> node, uint64_t header_at);

// The file names of one "INDX" block whose update-sequence fix-ups are
// already applied: entries up to the node's last entry (at most 4,096),
// without DOS names, ".", "..", folders, empty files and files larger than
// volume_size.
std::vector<IndexBlockName> parse_index_block_names(std::span<const uint8_t> block, uint64_t volume_size);

// The phase: sends Started "directory_index", Progress every 256 records,
// and its entries through run.push_entry; counts them in run.index_entries.
void run_directory_index_phase(NtfsScanRun& run);

}  // namespace kd
