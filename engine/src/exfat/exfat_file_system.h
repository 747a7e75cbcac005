// exFAT as a FileSystem: the directory walk as the quick scan, files read
// back along their chain or as their one contiguous run.
#pragma once

#include <memory>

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

// The probe: an exFAT boot sector in the volume's first sector (the errors
// of parse_exfat_boot_sector).
Result<BootSector> probe_exfat_file_system(const ByteReader& reader);
// The file system of the boot sector the probe recognised.
Result<std::unique_ptr<FileSystem>> open_exfat_file_system(const ByteReader& reader, const BootSector& boot);

}  // namespace kd
