#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "forensics/audit_log.h"
#include "forensics/records.h"
#include "forensics/report.h"
#include "testing/test_support.h"

namespace kd::forensics {
namespace {

using kd::testing::TempDir;
using kd::testing::write_file;

std::string text_of(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

ImageManifest sample() {
  ImageManifest m;
  m.case_info = {"9", "E", "W", ""};
  m.source = "/dev/x (offset 0, length 512)";
  m.source_len = m.image_len = 512;
  m.image_path = "/c/9/9_1.img";
  m.sha256 = std::string(64, '1');
  m.verified = true;
  return m;
}

std::vector<AuditEntry> entries_of(const std::filesystem::path& log) {
  auto c = verify_audit_log(log);
  EXPECT_TRUE(c && !c->broken);
  return c ? c->entries : std::vector<AuditEntry>{};
}

TEST(ReportWrite, WritesThePageAndRecordsIt) {
  TempDir dir;
  const auto manifest = dir / "9_1.img.manifest.json";
  write_file(manifest, manifest_file_text(sample()));
  const std::string report = (dir / "report.html").string();

  // A folder without a log: the page shows an empty valid chain; the log is
  // created with the one entry.
  auto first = write_acquisition_report(manifest);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, report);
  const std::string page = text_of(report);
  EXPECT_NE(page.find("Valid: 0 entries, every link checked. Last entry hash <code>" + kAuditGenesisHash), std::string::npos);
  EXPECT_NE(page.find("<p>No assisted analysis was run on this case.</p>"), std::string::npos);
  auto log = entries_of(dir / "audit.log");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].seq, 1u);
  EXPECT_EQ(log[0].action, "report.write");
  EXPECT_EQ(log[0].detail, report);

  // A second run replaces the page and lists the first run's entry.
  auto second = write_acquisition_report(manifest);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(text_of(report).find("<td>1</td><td>"), std::string::npos);
  EXPECT_NE(text_of(report).find("Valid: 1 entries"), std::string::npos);
  EXPECT_EQ(entries_of(dir / "audit.log").size(), 2u);
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << "temporary file left: " << f.path();
  }
}

TEST(ReportWrite, ABrokenLogIsShownAndRefusesTheEntry) {
  TempDir dir;
  write_file(dir / "m.json", manifest_file_text(sample()));
  {
    auto log = open_audit_log(dir / "audit.log");
    ASSERT_TRUE(log);
    for (const char* a : {"llm.consent", "acquire.start", "llm.request"}) ASSERT_TRUE(append_audit_entry(*log, a, "x"));
  }
  std::string text = text_of(dir / "audit.log");
  const size_t third = text.find("{\"seq\":3");
  text.replace(text.find("\"x\"", third), 3, "\"y\"");
  write_file(dir / "audit.log", text);

  auto r = write_acquisition_report(dir / "m.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "audit log is broken: Broken { seq: 3, reason: \"entry contents do not match their hash\" }");
  const std::string page = text_of(dir / "report.html");
  EXPECT_NE(page.find("<strong>BROKEN at entry 3</strong>: entry contents do not match their hash."), std::string::npos);
  EXPECT_NE(page.find("<p>No assisted analysis was run on this case.</p>"), std::string::npos);
  EXPECT_NE(page.find("<tbody></tbody>"), std::string::npos);
  EXPECT_EQ(text_of(dir / "audit.log"), text);
}

TEST(ReportWrite, UnusableManifestsWriteNothing) {
  TempDir dir;
  std::string no_hash = manifest_file_text(sample());
  no_hash.erase(no_hash.find("  \"sha256\""), no_hash.find("  \"startedMs\"") - no_hash.find("  \"sha256\""));
  write_file(dir / "no-hash.json", no_hash);
  write_file(dir / "latin1.json", std::string("{\"tool\": \"\xe9\"}"));
  std::filesystem::create_directory(dir / "folder.json");
  struct Case {
    std::filesystem::path path;
    std::string want;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"", "manifest_has_no_folder", ErrorCode::InvalidArgument},
      {"/", "manifest_has_no_folder", ErrorCode::InvalidArgument},
      {dir / "absent.json", "No such file or directory (os error 2)", ErrorCode::NotFound},
      {dir / "folder.json", "Is a directory (os error 21)", ErrorCode::IoFailed},
      {dir / "latin1.json", "stream did not contain valid UTF-8", ErrorCode::Unreadable},
      {dir / "no-hash.json", "missing field `sha256` at line 18 column 1", ErrorCode::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = write_acquisition_report(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().code(), c.code);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "report.html"));
  EXPECT_FALSE(std::filesystem::exists(dir / "audit.log"));
}

TEST(ReportWrite, ABareFileNameUsesTheWorkingFolder) {
  TempDir dir;
  write_file(dir / "m.json", manifest_file_text(sample()));
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = write_acquisition_report("m.json");
  std::filesystem::current_path(before);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "report.html");
  EXPECT_TRUE(std::filesystem::exists(dir / "report.html"));
  EXPECT_EQ(entries_of(dir / "audit.log").size(), 1u);
}

}  // namespace
}  // namespace kd::forensics
