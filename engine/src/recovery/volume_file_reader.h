// The file reader of one opened volume: carved files are byte ranges of the
// volume (two-fragment photos its two pieces) whatever the file system; the
// files found in the file system's own records are read by the volume's
// FileSystem (an NTFS record's unnamed data stream, checked to still hold
// the file; a deleted FAT file as consecutive clusters; an exFAT file along
// its chain or as its one contiguous run).
// A carved request whose range runs past the volume's end is checked against
// the carve recomputed at its offset and fails, leaving no file, when that
// carve is not the file the request names.
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_reader.h"
#include "device/device_reader.h"
#include "found/file_system.h"
#include "recovery/recovery_run.h"

namespace kd {

class VolumeFileReader : public FileReader {
 public:
  // file_system: the volume's, borrowed; none reads carved files only.
  VolumeFileReader(const ByteReader& device, uint64_t volume_length, FileSystem* file_system = nullptr)
      : device_(device), volume_length_(volume_length), file_system_(file_system) {}
  CopyResult copy(const RecoverRequest& request, OutputFile& out) final;
  uint64_t take_unreadable_bytes() final { return salvage_ ? salvage_->take_unreadable_bytes() : 0; }
  // An NTFS file's record gives its length; the request's size is the scan's.
  bool copies_request_size(const RecoverRequest& r) const final {
    return is_carved(r.source) || file_system_ == nullptr || !file_system_->file_length_from_record();
  }

  // Reports the unreadable bytes the device's salvage mode zero-filled.
  void count_unreadable_of(CachedDeviceReader& device) { salvage_ = &device; }
  // Gives the read-ahead hints to the device.
  void read_ahead_on(CachedDeviceReader& device) { ahead_ = &device; }
  // Carved files: their byte range; the rest: the file system's guesses.
  void read_ahead_ranges(const RecoverRequest& request, ReadAhead what, std::vector<VolumeRange>& out) final;
  size_t read_ahead_data_files() const final {
    return file_system_ != nullptr && file_system_->read_ahead_data_from_records() ? 16 : 0;
  }
  void read_ahead(const VolumeRange& range) final {
    if (ahead_ != nullptr) ahead_->read_ahead(range.offset, range.length);
  }

 protected:
  // A file found in the file system's records (every source but the carved
  // ones): read by the file system, its error's text the failure.
  virtual CopyResult copy_recorded(const RecoverRequest& request, OutputFile& out);

  const ByteReader& device_;
  uint64_t volume_length_;

 private:
  // A carved range that runs past the volume's end cannot be the file the
  // deep scan carved there: it fails, naming the carve recomputed there.
  CopyResult copy_carved(const RecoverRequest& request, OutputFile& out);

  FileSystem* file_system_;
  CachedDeviceReader* salvage_ = nullptr;
  CachedDeviceReader* ahead_ = nullptr;
  std::vector<uint8_t> scratch_;  // the carved copies' read buffer
};

}  // namespace kd
