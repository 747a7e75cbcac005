// Reads of a device reader made straight from the device, past its block
// cache: the scan reads the MFT and the directory indexes once each, in
// large pieces, which would only push everything else out of the cache.
#pragma once

#include <span>

#include "device/device_reader.h"
#include "common/read_seek.h"

namespace kd {

class UncachedReads final : public ReadSeek {
 public:
  explicit UncachedReads(CachedDeviceReader& reader) : reader_(reader) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override {
    auto n = reader_.read_uncached_at(pos_, buf);
    if (!n) return unexpected(engine_error_into_io(std::move(n).error()));
    pos_ += *n;
    return *n;
  }
  IoResult<uint64_t> seek(SeekFrom pos) override {
    auto r = compute_seek(pos, pos_, reader_.length());
    if (r) pos_ = *r;
    return r;
  }
  IoResult<uint64_t> stream_len() override { return reader_.length(); }

 private:
  CachedDeviceReader& reader_;
  uint64_t pos_ = 0;
};

}  // namespace kd
