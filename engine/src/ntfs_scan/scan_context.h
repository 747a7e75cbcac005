// An opened NTFS volume as scanning and recovery use it: the volume reader,
// the number of MFT records, the cluster bitmap in memory and the names and
// parents of the records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/engine_error.h"
#include "common/byte_reader.h"
#include "ntfs/attribute_value.h"
#include "ntfs/stream_content.h"
#include "ntfs/volume.h"
#include "ntfs_scan/record_table.h"

namespace kd {

struct NtfsNameCacheEntry {
  std::string name;      // UTF-8
  uint64_t parent = 0;   // the parent's record number
};

struct NtfsScanContext {
  // $Bitmap's unnamed $DATA: bit k (LSB first) set when cluster k is in use.
  // May be shorter or longer than cluster_count bits.
  std::vector<uint8_t> bitmap;
  uint64_t cluster_size = 0;
  uint64_t cluster_count = 0;  // volume size / cluster size
  const ntfs::NtfsVolume* volume = nullptr;  // never outlived by the context
  uint64_t mft_record_count = 0;
  // Every record's name, parent and sequence and the directory records, as
  // the MFT pass read them; empty until it ran.
  NtfsRecordTable records;
  // Record number to (name, parent), or std::nullopt for a record that could
  // not give a name: path building's cache for records the table does not
  // hold (it reads them).  An entry is never replaced.
  mutable std::unordered_map<uint64_t, std::optional<NtfsNameCacheEntry>> name_cache;
};

// Builds the context: record 0's first $DATA gives the record count (its
// length over the record size, rounded down), record 6's unnamed $DATA the
// bitmap.  Errors are Ntfs engine errors with the reader's text, "MFT has no
// $DATA attribute" or "$Bitmap has no unnamed $DATA".  The bitmap is read
// only as far as the volume's clusters need (and the device can hold).
Result<NtfsScanContext> open_ntfs_scan(const ntfs::NtfsVolume& volume, const ByteReader& stream);

// The same in two steps, so that a scan can report its start before the
// bitmap (megabytes on a large volume) is read: begin_ntfs_scan makes every
// check and opens $Bitmap's value (the same errors but the reader's), then
// read_ntfs_bitmap reads it into the context.
struct NtfsScanOpening {
  NtfsScanContext context;
  ntfs::AttributeValue bitmap_value;
};
Result<NtfsScanOpening> begin_ntfs_scan(const ntfs::NtfsVolume& volume, const ByteReader& stream);
Result<void> read_ntfs_bitmap(NtfsScanOpening& opening, const ByteReader& stream);

// Fills buf from the value reader's position until it is full or the value
// ends; gives the bytes placed.  A reader error is an Ntfs engine error.
Result<size_t> read_attribute_value(const ByteReader& stream, ntfs::AttributeValue& value, std::span<uint8_t> buf);
// The same from the value's byte `offset`: the bytes placed, or none when a
// read failed.
std::optional<size_t> read_attribute_value_at(const ByteReader& stream, ntfs::AttributeValue& value, uint64_t offset,
                                              std::span<uint8_t> buf);
// The same for a stream's content (decoded, for recovery and preview).
Result<size_t> read_stream_content(const ByteReader& stream, ntfs::StreamContent& content, std::span<uint8_t> buf);

// The display text of an engine error.
std::string engine_error_text(EngineError e);

}  // namespace kd
