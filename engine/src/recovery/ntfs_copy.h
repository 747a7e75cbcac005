// Reading files back from an NTFS volume: the unnamed data stream of the MFT
// record the scan found, after checking that the record still holds that
// file (a record reused since the scan would give another file's data).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ntfs/volume.h"
#include "recovery/volume_file_reader.h"

namespace kd {

class NtfsFileReader final : public VolumeFileReader {
 public:
  NtfsFileReader(ReadSeek& device, uint64_t volume_length, const ntfs::NtfsVolume& volume)
      : VolumeFileReader(device, volume_length), volume_(volume) {}

 protected:
  CopyResult copy_recorded(const RecoverRequest& request, OutputFile& out) override;
  // The record's data stream gives the length; the request's size is the scan's.
  bool copies_request_size(const RecoverRequest& r) const override { return is_carved(r.source); }

 private:
  const ntfs::NtfsVolume& volume_;
};

// A text in quoted form: between double quotes, with \" \\ \t \r \n and
// \u{hex} for other control characters.
std::string quoted_text(std::string_view s);

}  // namespace kd
