// Copying carved files: a byte range of the volume, read in pieces of at most
// 1 MiB, each written at once.
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_reader.h"
#include "recovery/recovery_run.h"

namespace kd {

inline constexpr size_t kCopyPieceBytes = 1'048'576;

// `size` bytes from byte `offset` of the volume.  Failures: "I/O error: {}"
// with "negative seek position" (an offset of 2^63 or more), "failed to fill
// whole buffer" (the device ends first) or the device's or the write's error.
// scratch: the read buffer, grown to the largest piece and kept by the
// caller from one file to the next.
CopyResult copy_volume_range(const ByteReader& volume, uint64_t offset, uint64_t size, OutputFile& out,
                             std::vector<uint8_t>& scratch);
inline CopyResult copy_volume_range(const ByteReader& volume, uint64_t offset, uint64_t size, OutputFile& out) {
  std::vector<uint8_t> scratch;
  return copy_volume_range(volume, offset, size, out, scratch);
}

// A photo stored in two pieces, found again from the volume's bytes by the
// same deterministic search the scan made (stepping by the cluster size its
// boot sector gives).  Failures: "no bifragment JPEG at
// this offset", "fragment unreadable" (a piece past the volume's end or a
// failed read), or the write's I/O error text.
CopyResult copy_bifragment_jpeg(const ByteReader& volume, uint64_t start, uint64_t volume_length, OutputFile& out);

}  // namespace kd
