// Fuzzes the ZIP and PDF ends decided from end markers: fed in pieces of any
// size (the bytes after each piece as a reader holds them), the probes give
// what the end finders give over the window's bytes, or say that the bytes
// must decide (a marker cut by the data's end).
#include <cstddef>
#include <cstdint>
#include <span>

#include "carve/end_record_board.h"
#include "carve/formats.h"

namespace {

class Bytes final : public kd::ExactSource {
 public:
  explicit Bytes(std::span<const uint8_t> b) : b_(b) {}
  uint64_t total() const override { return b_.size(); }
  std::optional<std::span<const uint8_t>> view(uint64_t offset, uint64_t length) override {
    if (offset > b_.size() || length > b_.size() - offset) return std::nullopt;
    return b_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
  }

 private:
  std::span<const uint8_t> b_;
};

template <class Probe, class Feed>
void check(const kd::CarveFormat& carver, std::span<const uint8_t> bytes, uint64_t start, size_t piece, Feed feed) {
  const uint64_t window = bytes.size() - start;
  Bytes src(bytes);
  Probe probe(start, window);
  for (uint64_t at = start; at < bytes.size() && !probe.decided(); at += piece) {
    const uint64_t to = std::min<uint64_t>(bytes.size(), at + piece);
    const uint64_t end = std::min<uint64_t>(bytes.size(), to + kd::kEndRecordReach);
    kd::EndRecords recs;
    kd::find_end_records(bytes.subspan(static_cast<size_t>(at), static_cast<size_t>(end - at)), at, at, to, recs);
    feed(probe, recs, src);
    probe.covered(to);
  }
  if (!probe.decided()) __builtin_trap();
  if (probe.decision().verdict == kd::ZipEndVerdict::Unreadable) return;
  const auto whole = carver.find_end(bytes.subspan(static_cast<size_t>(start)));
  const bool found = probe.decision().verdict == kd::ZipEndVerdict::Found;
  if (whole.has_value() != found || (found && *whole != probe.decision().length)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const kd::CarveFormat& zip = *kd::carve_format("zip");
  static const kd::CarveFormat& pdf = *kd::carve_format("pdf");
  const size_t piece = 1 + data[0] * 7u;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  for (const uint64_t start : {uint64_t{0}, static_cast<uint64_t>(data[0] % 16)}) {
    if (start >= bytes.size()) continue;
    check<kd::ZipEndProbe>(zip, bytes, start, piece, [](kd::ZipEndProbe& p, const kd::EndRecords& r, Bytes& src) {
      for (const auto& rec : r.zip) p.feed(rec, src);
    });
    check<kd::PdfEndProbe>(pdf, bytes, start, piece, [](kd::PdfEndProbe& p, const kd::EndRecords& r, Bytes& src) {
      for (const auto& m : r.pdf) p.feed(m, src);
    });
  }
  return 0;
}
