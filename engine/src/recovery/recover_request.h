// One file chosen for recovery, as the page copies it from a scan entry.
#pragma once

#include <cstdint>
#include <string>

#include "scan/scan_entry.h"

namespace kd {

struct RecoverRequest {
  FileSource source = FileSource::NtfsMft;
  // NtfsMft, NtfsIndex: the MFT record number; FatDirectory, ExfatDirectory:
  // the first cluster (low 32 bits); Carved, CarvedFragmented: the byte
  // offset of the file's first byte on the volume.
  uint64_t record_number = 0;
  std::string name;  // may be empty
  std::string path;  // the recorded folder path (ignored for carved files)
  uint64_t size = 0;
};

inline bool is_carved(FileSource s) { return s == FileSource::Carved || s == FileSource::CarvedFragmented; }

}  // namespace kd
