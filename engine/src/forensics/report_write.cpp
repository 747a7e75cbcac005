#include "forensics/case_paths.h"
#include "forensics/durable_file.h"
#include "forensics/manifest_file.h"
#include "forensics/report.h"

namespace kd::forensics {

Result<std::string> write_acquisition_report(const std::filesystem::path& manifest_path) {
  if (manifest_path.empty() || !manifest_path.has_filename()) {
    return unexpected(EngineError("manifest_has_no_folder", ErrorCode::InvalidArgument));
  }
  const std::filesystem::path folder = manifest_path.parent_path();
  KD_TRY_ASSIGN(ImageManifest m, read_manifest_file(manifest_path));

  const std::filesystem::path log_path = folder / kAuditLogName;
  auto verdict = audit_log_verdict(log_path);
  if (!verdict) return unexpected(EngineError::plain(verdict.error()));
  auto check = verify_audit_log(log_path);
  if (!check) return unexpected(EngineError::plain(check.error()));
  // The two reads can disagree if the log changed in between; the page then
  // shows the later, more cautious state.
  AuditVerdict shown = *verdict;
  if (check->broken && shown.valid) shown = AuditVerdict::make_broken(check->broken->seq, check->broken->reason);

  const std::filesystem::path report_path = folder / kReportName;
  const std::string report_text = path_text(report_path);
  const std::string page = render_acquisition_report(m, shown, check->broken ? std::vector<AuditEntry>{} : check->entries,
                                                    path_text(manifest_path));
  if (auto w = write_file_atomically(report_path, page); !w) return unexpected(EngineError::plain(w.error()));

  auto log = open_audit_log(log_path);
  if (!log) return unexpected(EngineError::plain(log.error()));
  auto e = append_audit_entry(*log, "report.write", report_text);
  if (!e) return unexpected(EngineError::plain(e.error()));
  return report_text;
}

}  // namespace kd::forensics
