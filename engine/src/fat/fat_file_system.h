// FAT12/16/32 as a FileSystem: the directory walk (with its orphan pass,
// which a deep scan takes from the carving pass's reads) as the quick scan,
// files read back from their first cluster (a deleted file
// as consecutive clusters, a live one along its chain).
#pragma once

#include <memory>
#include <optional>
#include <span>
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

// The sector where FAT32 keeps the copy of its boot sector.
inline constexpr uint64_t kFat32BackupSector = 6;

// The probe: a FAT boot sector in the volume's first sector, else (FAT32)
// the copy in sector 6 that its own BkBootSec places there; the errors of
// parse_fat_boot_sector on the first sector when neither serves.
Result<BootSector> probe_fat_file_system(const ByteReader& reader);
// The file system of the boot sector the probe recognised.
Result<std::unique_ptr<FileSystem>> open_fat_file_system(const ByteReader& reader, const BootSector& boot);
// A FAT32 boot sector found at `offset` of a disk as the copy of a volume
// whose first sector is gone: the volume's start (BkBootSec sectors before
// it), when the volume's FAT lies where the copy places it from there and
// not from `offset`.  Nothing otherwise.
std::optional<uint64_t> fat_backup_volume_start(const ByteReader& disk, uint64_t offset,
                                                std::span<const uint8_t> sector);

}  // namespace kd
