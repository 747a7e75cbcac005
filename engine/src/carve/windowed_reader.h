// Exact positioned reads at any byte offset of a volume, through a
// read-ahead window of at least 64 KiB over the volume's byte stream.
//
// Used by the carvers that read the device, the JPEG checks, and later by
// the preview and the recovery of carved files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_reader.h"

namespace kd {

// A source of exact byte ranges [offset, offset + length) of a readable range
// [0, total()).  view() answers a span that stays valid until the next call on
// the same source, or nothing when the bytes cannot all be had.
class ExactSource {
 public:
  virtual ~ExactSource() = default;
  virtual uint64_t total() const = 0;
  virtual std::optional<std::span<const uint8_t>> view(uint64_t offset, uint64_t length) = 0;

  // A copy of the bytes, or nothing.
  std::optional<std::vector<uint8_t>> read_exact_at(uint64_t offset, uint64_t length);
};

class WindowedReader final : public ExactSource {
 public:
  static constexpr size_t kMinWindow = 65'536;

  // Borrows reader for the life of the window; total_length bounds every read.
  WindowedReader(const ByteReader& reader, uint64_t total_length)
      : reader_(reader), total_length_(total_length) {}
  WindowedReader(const WindowedReader&) = delete;
  WindowedReader& operator=(const WindowedReader&) = delete;

  uint64_t total() const override { return total_length_; }
  std::optional<std::span<const uint8_t>> view(uint64_t offset, uint64_t length) override;

  uint64_t window_start() const { return window_start_; }
  // Gives the window's memory back (the next view reads again).
  void release() {
    std::vector<uint8_t>().swap(window_);
    window_start_ = 0;
  }
  size_t window_length() const { return window_.size(); }

 private:
  const ByteReader& reader_;
  uint64_t total_length_;
  std::vector<uint8_t> window_;
  uint64_t window_start_ = 0;
};

// The free-function form: the length bytes at offset, or nothing.
inline std::optional<std::vector<uint8_t>> read_exact_at(ExactSource& src, uint64_t offset,
                                                         uint64_t length) {
  return src.read_exact_at(offset, length);
}

}  // namespace kd
