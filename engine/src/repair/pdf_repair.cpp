/*
 * Accepts a document that starts with %PDF- and has %%EOF anywhere in its tail; otherwise reports
 * it damaged or returns a copy with the marker appended.
 */
#include "repair/pdf_repair.h"

#include <algorithm>
#include <string_view>

namespace kd {

RepairOutcome check_pdf(std::span<const uint8_t> d) {
  static constexpr std::string_view kHeader = "%PDF-";
  static constexpr std::string_view kEof = "%%EOF";
  static constexpr size_t kTail = 1024;
  if (d.size() < kHeader.size() || !std::equal(kHeader.begin(), kHeader.end(), d.begin())) {
    return RepairOutcome::damaged("missing %PDF- header");
  }
  // The min keeps the offset from wrapping below zero: a 300-byte document is searched whole, from
  // offset 0.
  const auto tail = d.subspan(d.size() - std::min(kTail, d.size()));
  if (std::search(tail.begin(), tail.end(), kEof.begin(), kEof.end()) != tail.end()) {
    return RepairOutcome::unchanged();
  }
  std::vector<uint8_t> out(d.begin(), d.end());
  static constexpr uint8_t kTrailer[] = {0x0A, '%', '%', 'E', 'O', 'F', 0x0A};
  out.insert(out.end(), std::begin(kTrailer), std::end(kTrailer));
  return RepairOutcome::repaired(std::move(out), "appended missing %%EOF trailer; xref rebuilt by readers");
}

}  // namespace kd
