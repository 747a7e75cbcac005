// MFT records of a piece that failed to read, read again a sector at a time.
// On a device the sectors are read past the page cache, where a failed read
// is the device's answer for just those sectors (a buffered read fails the
// whole cached page around one bad sector, four records or more), so only
// the records that touch an unreadable sector are lost.
#pragma once

#include <cstdint>
#include <span>

#include "common/byte_reader.h"
#include "device/direct_reads.h"
#include "ntfs/attribute_value.h"

namespace kd {

class MftRecordRetry {
 public:
  // Reads through reads in units of `unit` bytes (the device's sector: a
  // power of two, at least 512).
  MftRecordRetry(const ByteReader& reads, uint32_t unit);

  // Reads the record at byte `offset` of the MFT's value into rec: true
  // when every sector it uses could be read.  A sector that cannot be read
  // but lies past the record's bytes in use (its header's count) holds
  // nothing of the record: it is zeros, its update-sequence check bytes put
  // back, and the record is read.
  bool read(ntfs::AttributeValue& mft, uint64_t offset, std::span<uint8_t> rec);

 private:
  const ByteReader& reads_;
  uint32_t unit_;
  AlignedBuffer sector_;
};

}  // namespace kd
