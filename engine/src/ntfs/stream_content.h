// The content of a data stream as a program sees it: compressed streams
// decoded unit by unit, sparse parts and bytes past the initialised size as
// zeros, ending at the data size.  This is what recovery and preview read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_reader.h"
#include "ntfs/attribute_value.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/volume.h"

namespace kd::ntfs {

// How one compression unit of a compressed stream is stored.
enum class CompressionUnitKind : uint8_t {
  Compressed,  // some clusters allocated, the rest sparse: LZNT1 data
  Raw,         // every cluster allocated: the unit is stored uncompressed
  Sparse,      // no cluster allocated: zeros
};

// Classifies the unit of `unit_clusters` clusters starting at first_vcn from
// the runs.  Fails when a cluster of the unit is not mapped at all.
NtfsResult<CompressionUnitKind> classify_compression_unit(const std::vector<DataRun>& runs, uint64_t first_vcn,
                                                          uint64_t unit_clusters);

// The largest compression unit accepted (4 KiB clusters give 64 KiB units).
inline constexpr uint64_t kMaxCompressionUnitBytes = 4ull * 1024 * 1024;

class StreamContent {
 public:
  // Opens the content of a $DATA (or any) attribute of the walk.  Fails for
  // an encrypted stream, a compressed stream whose unit is unusable, and
  // everything open_attribute_value refuses.
  static NtfsResult<StreamContent> open(const NtfsVolume& volume, const AttributeWalk& walk,
                                        const Attribute& attribute);

  uint64_t length() const { return stored_.length(); }
  bool compressed() const { return unit_bytes_ != 0; }
  // Bytes per compression unit (0 when not compressed).
  uint64_t compression_unit_bytes() const { return unit_bytes_; }
  const AttributeValue& stored() const { return stored_; }

  // Reads from the current position; gives 0 at the end of the content.  An
  // LZNT1 failure is "LZNT1 decode failed: {variant} (compression unit {n})".
  NtfsResult<size_t> read(const ByteReader& stream, std::span<uint8_t> buf);
  void seek(uint64_t pos) { pos_ = pos; }
  uint64_t position() const { return pos_; }

 private:
  NtfsResult<void> load_unit(const ByteReader& stream, uint64_t unit);

  AttributeValue stored_;
  uint64_t unit_bytes_ = 0;
  uint64_t cluster_size_ = 0;
  uint64_t initialized_ = 0;
  uint64_t volume_size_ = 0;
  uint64_t pos_ = 0;
  uint64_t loaded_unit_ = UINT64_MAX;
  std::vector<uint8_t> unit_;
};

}  // namespace kd::ntfs
