// What a carving worker reads through: the volume's reader itself (safe for
// every worker at once, its cache and read-rate meter in the path of every
// byte), stopped by the pass's stop flag and shown to the pass's observer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/byte_reader.h"
#include "common/cancel_flag.h"

namespace kd {

// Sees the bytes a read brought (their offset, the bytes), on the reading
// thread right after the read.
using ReadObserver = std::function<void(uint64_t offset, std::span<const uint8_t> bytes)>;

class CarveReads final : public ByteReader {
 public:
  // Once stop is set, reads fail ("carving stopped"), so that a worker does
  // not read again after a cancel.  observe, when given, outlives the reads.
  CarveReads(const ByteReader& reader, uint64_t length, const CancelFlag& stop, const ReadObserver* observe = nullptr)
      : reader_(reader), length_(length), stop_(stop), observe_(observe && *observe ? observe : nullptr) {}
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  uint64_t length() const override { return length_; }

 private:
  const ByteReader& reader_;
  uint64_t length_;
  const CancelFlag& stop_;
  const ReadObserver* observe_;
};

}  // namespace kd
