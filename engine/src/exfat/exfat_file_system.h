// exFAT as a FileSystem: the directory walk as the quick scan, files read
// back along their chain or as their one contiguous run.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "common/byte_reader.h"
#include "exfat/exfat_params.h"
#include "found/file_system.h"

namespace kd {

class ExfatFileSystem final : public FileSystem {
 public:
  explicit ExfatFileSystem(const ExfatParams& params) : params_(params) {}

  FileSystemKind kind() const override { return FileSystemKind::ExFat; }
  Expected<ScanPassesResult, std::string> run_scan_passes(EventSink& sink, const ScanOptions& options,
                                                          const CancelFlag& cancel) override;
  uint64_t cluster_size() const override { return params_.cluster_size(); }
  uint64_t volume_bytes() const override { return params_.volume_bytes(); }
  Result<uint64_t> read_file(const FoundFileRef& file, uint64_t limit, const ByteSink& sink) override;
  void read_ahead_ranges(const FoundFileRef& file, uint64_t limit, ReadAhead what,
                         std::vector<VolumeRange>& out) override;
  VolumeUsage usage() override;

  const ExfatParams& params() const { return params_; }

 private:
  ExfatParams params_;
};

// The probe: an exFAT boot sector in the volume's first sector, else the
// copy of the boot region in sector 12 whose checksum sector matches it;
// the errors of parse_exfat_boot_sector on the first sector when neither
// serves.
Result<BootSector> probe_exfat_file_system(const ByteReader& reader);
// The file system of the boot sector the probe recognised.
Result<std::unique_ptr<FileSystem>> open_exfat_file_system(const ByteReader& reader, const BootSector& boot);
// An exFAT boot sector found at `offset` of a disk as the first sector of
// the copy of a volume's boot region whose first region is gone: the
// volume's start (12 sectors before it), when the copied region's checksum
// matches and the volume's FAT lies where the copy places it from there and
// not from `offset`.  Nothing otherwise.
std::optional<uint64_t> exfat_backup_volume_start(const ByteReader& disk, uint64_t offset,
                                                  std::span<const uint8_t> sector);

}  // namespace kd
