// The file reader of one opened volume: carved files are byte ranges of the
// volume (two-fragment photos its two pieces) whatever the file system; the
// files found in the file system's own records are read by the subclass.
// A carved request whose range runs past the volume's end is checked against
// the carve recomputed at its offset and fails, leaving no file, when that
// carve is not the file the request names.
#pragma once

#include <cstdint>

#include "disk/device_reader.h"
#include "common/read_seek.h"
#include "recovery/recovery_run.h"

namespace kd {

class VolumeFileReader : public FileReader {
 public:
  VolumeFileReader(ReadSeek& device, uint64_t volume_length) : device_(device), volume_length_(volume_length) {}
  CopyResult copy(const RecoverRequest& request, OutputFile& out) final;
  uint64_t take_unreadable_bytes() final { return salvage_ ? salvage_->take_unreadable_bytes() : 0; }

  // Reports the unreadable bytes the device's salvage mode zero-filled.
  void count_unreadable_of(CachedDeviceReader& device) { salvage_ = &device; }

 protected:
  // A file found in the file system's records (every source but the carved ones).
  virtual CopyResult copy_recorded(const RecoverRequest& request, OutputFile& out) = 0;

  ReadSeek& device_;
  uint64_t volume_length_;

 private:
  // A carved range that runs past the volume's end cannot be the file the
  // deep scan carved there: it fails, naming the carve recomputed there.
  CopyResult copy_carved(const RecoverRequest& request, OutputFile& out);

  CachedDeviceReader* salvage_ = nullptr;
};

}  // namespace kd
