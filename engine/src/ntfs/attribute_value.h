// Reading an attribute's value: resident bytes, or the clusters of its data
// runs on the volume (sparse runs and bytes past the initialised size as
// zeros).  These are the bytes as stored: a compressed stream reads as its
// compressed clusters (stream_content.h decodes it).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_reader.h"
#include "ntfs/data_runs.h"
#include "ntfs/ntfs_error.h"

namespace kd::ntfs {

// Reads `buf.size()` bytes of a run-mapped value at byte `offset` (the caller
// keeps the range inside the mapped clusters' bytes it wants).  Sparse runs
// give zeros; a cluster that no run maps, or a run past the volume's end, is
// an error naming the cluster.
NtfsResult<void> read_mapped(const ByteReader& stream, const std::vector<DataRun>& runs, uint64_t cluster_size,
                             uint64_t volume_size, uint64_t offset, std::span<uint8_t> buf);

class AttributeValue {
 public:
  enum class Kind : uint8_t {
    Resident,         // the value lies in the attribute
    NonResident,      // data runs in the attribute itself
    NonResidentList,  // data runs in extents reached through an attribute list
  };

  AttributeValue() = default;
  static AttributeValue resident(std::vector<uint8_t> value);
  // zero_past_initialized: bytes from initialized_size on read as zeros (not
  // for the stored bytes of a compressed stream, whose initialised size
  // counts decoded bytes).
  static AttributeValue non_resident(Kind kind, std::vector<DataRun> runs, uint64_t data_size,
                                     uint64_t initialized_size, uint64_t allocated_size,
                                     uint64_t cluster_size, uint64_t volume_size, bool zero_past_initialized);

  Kind kind() const { return kind_; }
  uint64_t length() const { return length_; }
  uint64_t initialized_length() const { return initialized_; }
  uint64_t allocated_length() const { return allocated_; }
  uint64_t cluster_size() const { return cluster_size_; }
  const std::vector<DataRun>& runs() const { return runs_; }

  // Reads from the current position; gives 0 at the end of the value.
  NtfsResult<size_t> read(const ByteReader& stream, std::span<uint8_t> buf);
  // Any position; reads past the end give 0.
  void seek(uint64_t pos) { pos_ = pos; }
  uint64_t position() const { return pos_; }

 private:
  Kind kind_ = Kind::Resident;
  std::vector<uint8_t> resident_;
  std::vector<DataRun> runs_;
  uint64_t length_ = 0;
  uint64_t initialized_ = 0;
  uint64_t allocated_ = 0;
  uint64_t cluster_size_ = 0;
  uint64_t volume_size_ = 0;
  bool zero_past_initialized_ = true;
  uint64_t pos_ = 0;
};

}  // namespace kd::ntfs
