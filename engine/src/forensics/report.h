// The acquisition report "report.html": a self-contained page setting out
// what one acquisition recorded (case, source, image and its hashes,
// unreadable ranges, assisted analysis, the audit trail and its chain).
// It states recorded facts, and holds the manifest against the case log:
// where they differ it says so, and nothing there reads "Verified".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "forensics/audit_log.h"
#include "forensics/records.h"

namespace kd::forensics {

// "1970-01-01 00:00:00 UTC"; from the year 1,000,000 on, "{n} ms".
std::string format_utc_ms(uint64_t unix_ms);
// Replaces " & ' < > with their entities; everything else unchanged.
std::string html_escape(std::string_view s);
// The value of the first white-space separated token "key=value" of detail.
std::optional<std::string_view> detail_value(std::string_view detail, std::string_view key);

// The page for a manifest and its case log.  entries is empty for a broken
// log.  The manifest is held against the log's entries of its acquisition
// (manifest_path is where it was read; its image path with
// ".manifest.json" when empty), and the page says where they differ.
std::string render_acquisition_report(const ImageManifest& m, const AuditVerdict& verdict,
                                      const std::vector<AuditEntry>& entries, std::string_view manifest_path = {});

// Reads the manifest and the "audit.log" beside it, writes "report.html"
// into the manifest's folder (replacing it), then appends "report.write" to
// the log.  Gives the report path's text, or the first failure's text.
Result<std::string> write_acquisition_report(const std::filesystem::path& manifest_path);

}  // namespace kd::forensics
