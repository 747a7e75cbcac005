// A file system as the scan, the preview and the recovery use it, whatever
// its kind: its scan passes, and reading a found file back.  NTFS, FAT and
// exFAT implement it in their own areas; the table of file systems
// (volume_open/file_system_table.h) recognises which one a volume holds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_reader.h"
#include "common/cancel_flag.h"
#include "common/engine_error.h"
#include "common/event_sink.h"
#include "common/expected.h"
#include "common/file_system_kind.h"
#include "found/byte_sink.h"
#include "found/carve_layout.h"
#include "found/scan_entry.h"

namespace kd {

// The boot sector by which a volume was recognised: where it lies in the
// volume and its first 512 bytes.  An offset other than 0 is the file
// system's backup copy, read because the first sector is not a valid boot
// sector (it is never written back).
struct BootSector {
  uint64_t offset = 0;
  std::array<uint8_t, 512> bytes{};
  bool from_backup() const { return offset != 0; }
};

// The volume's first sector as a boot sector, or the read's Io error.
inline Result<BootSector> read_first_sector(const ByteReader& volume) {
  BootSector boot;
  if (auto r = volume.read_exact_at(0, boot.bytes); !r) return unexpected(EngineError::io(std::move(r).error()));
  return boot;
}

// The free space and the label of a volume, read from its own file system;
// a field that cannot be read (a structure larger than kMaxUsageRead,
// damaged or unreadable) stays unknown, never a guess.
struct VolumeUsage {
  std::optional<uint64_t> free_bytes;
  std::optional<std::string> label;  // present when the file system holds one (may be empty)
};
inline constexpr uint64_t kMaxUsageRead = 32ull << 20;

// What a scan was asked for.
struct ScanOptions {
  bool deep_scan = false;         // carve the volume after the quick scan
  bool include_existing = false;  // also list the files in use (a lost volume, whose every file is lost)
  bool trim_enabled = false;      // the device discards freed blocks (lowers the scores of deleted files)
};

// What a file system adds to a deep scan that its scan driver carves: it
// sees the bytes the carving pass reads, so that what it would otherwise
// read the volume for a second time is found in them, and reports what it
// found once the pass has ended.
class DeepScanCompanion {
 public:
  virtual ~DeepScanCompanion() = default;
  // Bytes of the volume at offset that the carving pass read; called on the
  // thread of the worker that read them, by several at once, each run of
  // bytes maybe more than once.
  virtual void observe(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // After the carving pass (also one that failed, was cancelled or did not
  // run), on the scan's thread, before its Finished: reports the entries it
  // found to the scan's sink, reading what the pass did not (also after a
  // cancel: what the file system's own pass finds is kept), and gives the
  // number of files among them.  A long read of its own is a phase of its
  // own (Started and Progress); a short one sends neither.
  virtual uint64_t finish() = 0;
  // After finish(): the files it reported whose bytes lie in one run from a
  // known first byte (see ListedExtents), for the carves sent before that
  // are these files.
  virtual ListedExtents take_listed() { return {}; }
};

// How a file system's scan passes ended.  The scan driver then runs the
// carving pass of a deep scan (with the file system's carve_layout()) and
// sends Finished, for every file system alike.
struct ScanPassesResult {
  // The files (not folders) the passes reported.
  uint64_t files = 0;
  // Records the passes passed over because their blocks could not be read
  // (sent with Finished).
  uint64_t unreadable_records = 0;
  // For a deep scan, when the file system finds more in the bytes the
  // carving pass reads.
  std::unique_ptr<DeepScanCompanion> deep_scan;
  // What the file system changes in every carved entry before it is sent
  // (NTFS on a volume that discards freed blocks: the TRIM penalty); none
  // when empty.
  std::function<void(ScanEntry&)> carved_entry;
  // The files the passes listed whose bytes lie in one run from a known
  // first byte (see ListedExtents): a deep scan lists what its signature
  // search finds there as these files, not again.
  ListedExtents listed;
};

// A run of bytes of the volume.
struct VolumeRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A found file as its scan entry names it.
struct FoundFileRef {
  FileSource source = FileSource::NtfsMft;
  uint64_t record_number = 0;
  uint64_t size = 0;          // as the scan saw it
  std::string_view name;      // checked against the record where the file system keeps names there
};

// One recognised file system on an opened volume; it borrows the volume's
// reader, which outlives it.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual FileSystemKind kind() const = 0;

  // Where the boot sector it was opened from lies in the volume: 0, or the
  // offset of the backup copy read in place of a damaged first sector.
  uint64_t boot_sector_offset() const { return boot_sector_offset_; }
  bool boot_sector_from_backup() const { return boot_sector_offset_ != 0; }
  void set_boot_sector_offset(uint64_t offset) { boot_sector_offset_ = offset; }

  // The quick scan: Started "filesystem" or "mft", the found entries in
  // batches (the last one sent), Progress; see ScanPassesResult for what
  // comes after.  A failure has been sent as an Error event; its text is
  // the scan's answer, and nothing follows it.
  virtual Expected<ScanPassesResult, std::string> run_scan_passes(EventSink& sink, const ScanOptions& options,
                                                                  const CancelFlag& cancel) = 0;
  // The cluster size the carving pass's two-fragment search steps by.
  virtual uint64_t cluster_size() const = 0;
  // What the carving pass must know of the volume: the cluster size, and
  // the file system's own structures, where no carve starts (NTFS: $MFT,
  // $MFTMirr and $LogFile).
  virtual CarveLayout carve_layout() { return CarveLayout(cluster_size()); }
  // The bytes the file system spans (its boot sector's volume size).
  virtual uint64_t volume_bytes() const = 0;

  // Delivers the bytes of a file the scan found in this file system's own
  // records (not a carved one) to sink, at most limit of them, in pieces of
  // at most kFileReadPiece bytes; gives the count delivered.  A FAT or exFAT
  // file is read up to its size; an NTFS file to its data stream's own
  // length (file_length_from_record).  A failing sink stops the read with
  // an Io error; the bytes delivered before stay delivered.
  virtual Result<uint64_t> read_file(const FoundFileRef& file, uint64_t limit, const ByteSink& sink) = 0;
  // Where read_file of this file will read, for reading it ahead while
  // other files are copied.  Locations: a guess made without reading the
  // volume (FAT and exFAT: its clusters as one run from the first cluster;
  // NTFS: its MFT record).  Data: what the file's own metadata adds, read
  // through the reader's cache (NTFS: the data runs of its record; nothing
  // for FAT and exFAT).  Appends nothing when there is no cheap guess.
  enum class ReadAhead : uint8_t { Locations, Data };
  virtual void read_ahead_ranges(const FoundFileRef& file, uint64_t limit, ReadAhead what,
                                 std::vector<VolumeRange>& out) {
    (void)file, (void)limit, (void)what, (void)out;
  }
  // True when read_ahead_ranges gives anything for Data.
  virtual bool read_ahead_data_from_records() const { return false; }
  // True when read_file takes a file's length from its record, not from the size asked for.
  virtual bool file_length_from_record() const { return false; }
  // Checks that the structures every read needs can be read (NTFS: the MFT
  // and the cluster bitmap); a preview refuses the volume when they cannot.
  virtual Result<void> check_records_readable() { return {}; }
  // Free space and label, for a volume that is not mounted.
  virtual VolumeUsage usage() = 0;
  // Fails, with the error read_file would give, when the file's record lies
  // outside the file system (NTFS: a record number past the MFT's end); a
  // preview refuses such a file instead of showing nothing.
  virtual Result<void> check_file_in_range(const FoundFileRef& file) {
    (void)file;
    return {};
  }

 private:
  uint64_t boot_sector_offset_ = 0;
};

}  // namespace kd
