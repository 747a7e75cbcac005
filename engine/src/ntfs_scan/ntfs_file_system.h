// NTFS as a FileSystem: the MFT pass and the directory-index pass as its
// scan passes, the MFT's own extents as its carve layout; a found file
// read back as the unnamed data stream of its MFT record, after checking
// that the record still holds that file (a record reused since the scan
// would give another file's data).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_reader.h"
#include "found/file_system.h"
#include "ntfs/data_runs.h"
#include "ntfs/volume.h"

namespace kd {

class NtfsFileSystem final : public FileSystem {
 public:
  NtfsFileSystem(const ByteReader& stream, ntfs::NtfsVolume volume) : stream_(stream), volume_(std::move(volume)) {}

  FileSystemKind kind() const override { return FileSystemKind::Ntfs; }
  Expected<ScanPassesResult, std::string> run_scan_passes(EventSink& sink, const ScanOptions& options,
                                                          const CancelFlag& cancel) override;
  // The cluster size; $MFT, $MFTMirr and $LogFile, where no carve starts.
  CarveLayout carve_layout() override;
  uint64_t cluster_size() const override { return volume_.cluster_size(); }
  uint64_t volume_bytes() const override { return volume_.volume_size(); }
  // Errors, all Ntfs but the sink's (Io): the record's read error, "cannot
  // recover a directory as file data", "record {n} no longer holds the
  // expected file (wanted {name}, found Some({name})|None) — …", the
  // attribute walk's error or "record has no \"\" $DATA stream", the
  // stream's open or read error.
  Result<uint64_t> read_file(const FoundFileRef& file, uint64_t limit, const ByteSink& sink) override;
  bool file_length_from_record() const override { return true; }
  // Locations: the file's MFT record; Data: the runs of the unnamed data
  // stream in the record itself (none for a resident stream or one mapped
  // through an attribute list), up to limit bytes.
  void read_ahead_ranges(const FoundFileRef& file, uint64_t limit, ReadAhead what,
                         std::vector<VolumeRange>& out) override;
  bool read_ahead_data_from_records() const override { return true; }
  // Opens the scan context (the MFT's length, $Bitmap): its error.
  Result<void> check_records_readable() override;
  VolumeUsage usage() override;
  Result<void> check_file_in_range(const FoundFileRef& file) override;

  const ntfs::NtfsVolume& volume() const { return volume_; }

 private:
  const ByteReader& stream_;
  ntfs::NtfsVolume volume_;
  std::vector<uint8_t> scratch_;  // the read buffer, kept from one file to the next
  std::vector<ntfs::DataRun> runs_;  // read_ahead_ranges' runs, kept likewise
};

// The probe: an NTFS boot sector in the volume's first sector
// (ntfs::parse_ntfs_boot_sector), else its copy in the last sector of the
// volume's extent (the reader's length: the partition's or the device's
// size) when the copy's volume ends right before it; the refusal of the
// first sector as an Ntfs error whose detail is the reader's text.
Result<BootSector> probe_ntfs_file_system(const ByteReader& stream);
// The file system of the boot sector the probe recognised: ntfs::open_ntfs_volume.
Result<std::unique_ptr<FileSystem>> open_ntfs_file_system(const ByteReader& stream, const BootSector& boot);
// The NTFS volume as every reader opens it: from its first sector, else
// from the backup copy the probe finds; the error of the first sector when
// neither serves.
ntfs::NtfsResult<ntfs::NtfsVolume> open_ntfs_volume_with_backup(const ByteReader& stream);
// An NTFS boot sector found at `offset` of a disk as the copy kept after
// the last sector of a volume whose first sector is gone: the volume's
// start (the copy's volume size before it), when the MFT lies where the
// copy places it from there and not from `offset`.  Nothing otherwise.
std::optional<uint64_t> ntfs_backup_volume_start(const ByteReader& disk, uint64_t offset,
                                                 std::span<const uint8_t> sector);

}  // namespace kd
