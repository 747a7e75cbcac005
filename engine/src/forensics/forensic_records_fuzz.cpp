// Fuzz target: the readers of outside text in the forensic area, an audit
// line and a manifest file, and the report page made from what they read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "forensics/audit_line.h"
#include "forensics/records_read.h"
#include "forensics/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<kd::forensics::AuditEntry> entries;
  if (auto e = kd::forensics::parse_audit_line(text)) {
    // What was read writes back as a line that reads the same.
    auto again = kd::forensics::parse_audit_line(kd::forensics::format_audit_line(*e));
    if (!again || !(*again == *e)) __builtin_trap();
    entries.push_back(*e);
  }
  if (auto m = kd::forensics::read_manifest_text(text)) {
    auto again = kd::forensics::read_manifest_text(kd::forensics::manifest_file_text(*m));
    if (!again || !(*again == *m)) __builtin_trap();
    (void)kd::forensics::render_acquisition_report(*m, kd::forensics::AuditVerdict::make_valid(1, "x"), entries);
  }
  for (std::string_view key : {"outcome", "cost_micro_usd"}) (void)kd::forensics::detail_value(text, key);
  return 0;
}
