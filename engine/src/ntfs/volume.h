// An NTFS volume opened through a byte stream: its geometry and the runs of
// the master file table, through which records are read by number.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "ntfs/attribute_value.h"
#include "ntfs/boot_sector.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_record.h"
#include "ntfs/ntfs_error.h"

namespace kd::ntfs {

class NtfsVolume {
 public:
  const NtfsBootSector& boot() const { return boot_; }
  uint32_t cluster_size() const { return boot_.cluster_size; }
  uint32_t file_record_size() const { return boot_.file_record_size; }
  uint64_t volume_size() const { return boot_.volume_size; }
  uint64_t cluster_count() const { return boot_.volume_size / boot_.cluster_size; }

  // $MFT's unnamed $DATA: all of its extents, also those kept in extension
  // records named by record 0's attribute list.
  const std::vector<DataRun>& mft_runs() const { return mft_runs_; }
  uint64_t mft_data_size() const { return mft_data_size_; }
  uint64_t mft_record_count() const { return mft_data_size_ / boot_.file_record_size; }
  // Record 0 was unusable at the MFT's place and was taken from $MFTMirr.
  bool mft_from_mirror() const { return mft_from_mirror_; }
  // Why the MFT could not be located, or why it is known only in part (an
  // extent that could not be followed).  Records outside the known extents
  // cannot be read.
  const std::optional<std::string>& mft_problem() const { return mft_problem_; }
  bool mft_located() const { return !mft_runs_.empty(); }

  // Record 0 as the MFT was located from (from $MFTMirr when mft_from_mirror()).
  const std::optional<FileRecord>& mft_record() const { return mft_record_; }

  // The value of $MFT's $DATA (all extents), for sequential reads of records.
  AttributeValue mft_value() const;

  // The raw bytes of record n (no fix-ups), or an error.
  // Fails when record n lies past the end of the MFT (the text every read
  // of it gives).
  NtfsResult<void> check_record_in_mft(uint64_t n) const;
  NtfsResult<std::vector<uint8_t>> read_record_bytes(const ByteReader& stream, uint64_t n) const;
  // Record n with its fix-ups applied (a mismatch is flagged in the record).
  NtfsResult<FileRecord> read_record(const ByteReader& stream, uint64_t n) const;
  // Parses bytes already read for record n (as read_record does).
  NtfsResult<FileRecord> parse_record(uint64_t n, std::vector<uint8_t> bytes) const;
  // The byte position of record n on the volume when it lies in one run.
  std::optional<uint64_t> record_volume_offset(uint64_t n) const;

 private:
  friend NtfsResult<NtfsVolume> open_ntfs_volume(const ByteReader& stream, std::span<const uint8_t> sector);
  NtfsBootSector boot_;
  std::vector<DataRun> mft_runs_;
  uint64_t mft_data_size_ = 0;
  uint64_t mft_initialized_size_ = 0;
  bool mft_from_mirror_ = false;
  std::optional<std::string> mft_problem_;
  std::optional<FileRecord> mft_record_;
};

// Reads the boot sector (the volume's first sector) and locates the
// MFT.  Fails only when the boot sector is not an acceptable NTFS one; an MFT
// that cannot be located gives a volume whose records all fail to read with
// the reason (mft_problem()).
NtfsResult<NtfsVolume> open_ntfs_volume(const ByteReader& stream);
// The same from the boot sector's bytes, read from stream before.
NtfsResult<NtfsVolume> open_ntfs_volume(const ByteReader& stream, std::span<const uint8_t> sector);
// The first 512 bytes, or "reading the boot sector failed: {}".
NtfsResult<std::array<uint8_t, 512>> read_ntfs_boot_sector(const ByteReader& stream);

}  // namespace kd::ntfs
