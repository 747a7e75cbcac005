// The file reader of one opened volume: carved files are byte ranges of the
// volume (two-fragment photos its two pieces) whatever the file system; the
// files found in the file system's own records are read by the subclass.
#pragma once

#include <cstdint>

#include "disk/read_seek.h"
#include "recovery/recovery_run.h"

namespace kd {

class VolumeFileReader : public FileReader {
 public:
  VolumeFileReader(ReadSeek& device, uint64_t volume_length) : device_(device), volume_length_(volume_length) {}
  CopyResult copy(const RecoverRequest& request, OutputFile& out) final;

 protected:
  // A file found in the file system's records (every source but the carved ones).
  virtual CopyResult copy_recorded(const RecoverRequest& request, OutputFile& out) = 0;

  ReadSeek& device_;
  uint64_t volume_length_;
};

}  // namespace kd
