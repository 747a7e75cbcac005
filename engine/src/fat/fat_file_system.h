// FAT12/16/32 as a FileSystem: the directory walk (with its orphan pass,
// which a deep scan takes from the carving pass's reads) as the quick scan,
// files read back from their first cluster (a deleted file
// as consecutive clusters, a live one along its chain).
#pragma once

#include <memory>
#include <vector>

#include "common/byte_reader.h"
#include "fat/fat_params.h"
#include "found/file_system.h"

namespace kd {

class FatFileSystem final : public FileSystem {
 public:
  explicit FatFileSystem(const FatParams& params) : params_(params) {}

  FileSystemKind kind() const override;
  Expected<ScanPassesResult, std::string> run_scan_passes(EventSink& sink, const ScanOptions& options,
                                                          const CancelFlag& cancel) override;
  uint64_t cluster_size() const override { return params_.cluster_size(); }
  uint64_t volume_bytes() const override { return params_.volume_bytes(); }
  Result<uint64_t> read_file(const FoundFileRef& file, uint64_t limit, const ByteSink& sink) override;
  void read_ahead_ranges(const FoundFileRef& file, uint64_t limit, ReadAhead what,
                         std::vector<VolumeRange>& out) override;
  VolumeUsage usage() override;

  const FatParams& params() const { return params_; }

 private:
  FatParams params_;
  std::vector<uint8_t> scratch_;  // the read buffer, kept from one file to the next
};

// The probe: a FAT boot sector in the volume's first sector (the errors of
// parse_fat_boot_sector).
Result<BootSector> probe_fat_file_system(const ByteReader& reader);
// The file system of the boot sector the probe recognised.
Result<std::unique_ptr<FileSystem>> open_fat_file_system(const ByteReader& reader, const BootSector& boot);

}  // namespace kd
