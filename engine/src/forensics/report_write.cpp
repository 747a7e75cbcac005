#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf.h"
#include "forensics/case_paths.h"
#include "forensics/durable_file.h"
#include "forensics/records_read.h"
#include "forensics/report.h"
#include "outfile/file_error.h"
#include "platform/file_io.h"

namespace kd::forensics {
namespace {

// A manifest larger than this is not one of ours.
constexpr uint64_t kMaxManifestBytes = 256ull << 20;

Expected<std::string, std::string> read_manifest_file(const std::filesystem::path& p) {
  platform::UniqueFd fd(platform::open_retry(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return unexpected(IoError::from_errno(errno).text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::from_errno(errno).text());
  if (S_ISDIR(st.st_mode)) return unexpected(IoError::from_errno(EISDIR).text());
  if (!S_ISREG(st.st_mode)) return unexpected(std::string("the manifest is not a regular file"));
  auto read = platform::read_all(fd.get(), kMaxManifestBytes);
  if (!read && read.error().fault == platform::FileFault::TooLarge) {
    return unexpected(std::string("the manifest is larger than any this program writes"));
  }
  if (!read) return unexpected(outfile::io_error_of(read.error()).text());
  std::string text = std::move(*read);
  if (!is_valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

Expected<std::string, std::string> write_acquisition_report(const std::filesystem::path& manifest_path) {
  if (manifest_path.empty() || !manifest_path.has_filename()) {
    return unexpected(std::string("manifest_has_no_folder"));
  }
  const std::filesystem::path folder = manifest_path.parent_path();
  KD_TRY_ASSIGN(std::string text, read_manifest_file(manifest_path));
  KD_TRY_ASSIGN(ImageManifest m, read_manifest_text(text));

  const std::filesystem::path log_path = folder / kAuditLogName;
  auto verdict = audit_log_verdict(log_path);
  if (!verdict) return unexpected(verdict.error().text());
  auto check = verify_audit_log(log_path);
  if (!check) return unexpected(check.error().text());
  // The two reads can disagree if the log changed in between; the page then
  // shows the later, more cautious state.
  AuditVerdict shown = *verdict;
  if (check->broken && shown.valid) shown = AuditVerdict::make_broken(check->broken->seq, check->broken->reason);

  const std::filesystem::path report_path = folder / kReportName;
  const std::string report_text = path_text(report_path);
  const std::string page = render_acquisition_report(m, shown, check->broken ? std::vector<AuditEntry>{} : check->entries,
                                                    path_text(manifest_path));
  if (auto w = write_file_atomically(report_path, page); !w) return unexpected(w.error().text());

  auto log = open_audit_log(log_path);
  if (!log) return unexpected(log.error().text());
  auto e = append_audit_entry(*log, "report.write", report_text);
  if (!e) return unexpected(e.error().text());
  return report_text;
}

}  // namespace kd::forensics
