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

// The file names of one "INDX" block whose update-sequence fix-ups are
// already applied: entries up to the node's last entry (at most 4,096),
// without DOS names, ".", "..", folders, empty files and files larger than
// volume_size.
std::vector<IndexBlockName> parse_index_block_names(std::span<const uint8_t> block, uint64_t volume_size);

// The phase: sends Started "directory_index", Progress every 256 records,
// and its entries through run.push_entry; counts them in run.index_entries.
void run_directory_index_phase(NtfsScanRun& run);

}  // namespace kd
