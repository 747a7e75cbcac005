// Reads of a device reader made straight from the device, past its block
// cache, for bytes a scan reads once: the MFT and the directory indexes in
// large pieces, which would only push everything else out of the cache, and
// the clusters of exFAT directories, which lie between files' data, where a
// 64 KiB block round each would read many times the directory.
#pragma once

#include <span>

#include "device/device_reader.h"
#include "common/byte_reader.h"

namespace kd {

class UncachedReads final : public ByteReader {
 public:
  explicit UncachedReads(const CachedDeviceReader& reader) : reader_(reader) {}
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (static_cast<int64_t>(offset) < 0) {
      return unexpected(IoError::custom(IoKind::InvalidInput, "negative seek position"));
    }
    auto n = reader_.read_uncached_at(offset, buf);
    if (!n) return unexpected(engine_error_into_io(std::move(n).error()));
    return *n;
  }
  uint64_t length() const override { return reader_.length(); }

 private:
  const CachedDeviceReader& reader_;
};

}  // namespace kd
