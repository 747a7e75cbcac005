// Reading files back from FAT12/16/32 and exFAT volumes.  A deleted FAT
// file's chain is cleared by the file system, so its data is taken as
// consecutive clusters from its first cluster; an exFAT file is read along
// its chain, or as one run when its entry said it is stored without one.
#pragma once

#include "exfat/exfat_params.h"
#include "fat/fat_params.h"
#include "recovery/volume_file_reader.h"

namespace kd {

class FatFileReader final : public VolumeFileReader {
 public:
  FatFileReader(ReadSeek& device, uint64_t volume_length, const FatParams& params)
      : VolumeFileReader(device, volume_length), params_(params) {}

 protected:
  CopyResult copy_recorded(const RecoverRequest& request, OutputFile& out) override;

 private:
  const FatParams& params_;
};

class ExfatFileReader final : public VolumeFileReader {
 public:
  ExfatFileReader(ReadSeek& device, uint64_t volume_length, const ExfatParams& params)
      : VolumeFileReader(device, volume_length), params_(params) {}

 protected:
  CopyResult copy_recorded(const RecoverRequest& request, OutputFile& out) override;

 private:
  const ExfatParams& params_;
};

}  // namespace kd
