/*
 * Renders pages from small invented manifests and logs and checks them by line position, by exact
 * text and by counting escaped values. The log entries are not a real hash chain: the verdict is
 * handed to the renderer separately, so a test can combine any verdict with any entries. The first
 * test fixes the page's overall layout; the later ones look at the verification text, the disk
 * rows, escaping, the analysis tally and the time and token helpers.
 */
#include "forensics/report.h"

#include <gtest/gtest.h>

#include "forensics/acquisition_trail.h"

namespace kd::forensics {
namespace {

// A verified acquisition with no disk record and no unreadable ranges. The line feed in the notes
// is deliberate: it shifts the later lines of the page by one, which the positions used in the
// tests allow for. The start time is 2023-11-14 22:13:20 UTC.
ImageManifest sample_manifest() {
  ImageManifest m;
  m.case_info = {"2024/17", "A. Examiner", "Warrant 99", "line one\nline two"};
  m.source = "/dev/sdb1 (offset 0, length 4096)";
  m.source_len = 4096;
  m.image_path = "/cases/2024_17/2024_17_1700000000000.img";
  m.image_len = 4096;
  m.sha256 = std::string(64, 'a');
  m.started_ms = 1'700'000'000'000;
  m.finished_ms = 1'700'000'001'000;
  m.verified = true;
  return m;
}

AuditEntry entry(uint64_t seq, std::string action, std::string detail) {
  AuditEntry e;
  e.seq = seq;
  // Entry n is dated n days after the epoch, so entry 1 falls on 1970-01-02 and entry 5 on
  // 1970-01-06.
  e.time_ms = 86'400'000 * seq;
  e.action = std::move(action);
  e.detail = std::move(detail);
  // 64 characters whose tail differs from the rest: a hash cut to 16 shows b's alone, while the
  // full one ends in "cdef".
  e.hash.assign(60, 'b');
  e.hash += "cdef";
  return e;
}

// Expects a page that ends in a line feed; no empty line is added after it.
std::vector<std::string> lines_of(const std::string& page) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < page.size()) {
    const size_t j = page.find('\n', i);
    out.push_back(page.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

TEST(AcquisitionReport, PageOfAnAcquisitionWithoutRangesOrAnalysis) {
  const std::vector<AuditEntry> entries = {entry(1, "acquire.start", "case=2024/17 source=/dev/sdb1"),
                                           entry(2, "acquire.done", "verified=true")};
  const std::string page =
      render_acquisition_report(sample_manifest(), AuditVerdict::make_valid(2, entries[1].hash), entries);
  // Checked before the page is split, because lines_of counts on a final line feed.
  ASSERT_EQ(page.back(), '\n');
  EXPECT_EQ(page.find('\r'), std::string::npos);
  const auto L = lines_of(page);
  // 47 lines, one more for the line feed inside the notes.
  ASSERT_EQ(L.size(), 48u);
  // Positions count from 0. Up to the notes at 20 they are those of the plain page; the second
  // line of the notes takes 21 and moves the rest down by one.
  EXPECT_EQ(L[0], "<!doctype html>");
  EXPECT_EQ(L[1], "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Acquisition report 2024/17</title>");
  EXPECT_EQ(L[13], "<p>Case <strong>2024/17</strong></p>");
  EXPECT_EQ(L[20], "<dt>Notes</dt><dd>line one");  // a line feed inside notes is kept
  EXPECT_EQ(L[27], "<dt>Source length</dt><dd>4096 bytes</dd>");
  EXPECT_EQ(L[31], "<dt>Acquisition</dt><dd>2023-11-14 22:13:20 UTC to 2023-11-14 22:13:21 UTC</dd>");
  // These two entries are not the acquisition the manifest describes.
  EXPECT_EQ(L[32].rfind("<dt>Verification</dt><dd><span class=\"bad\">NOT VERIFIED: the manifest does not agree "
                        "with the case log.</span>",
                        0),
            0u)
      << L[32];
  EXPECT_EQ(L[36], "<p>None. Every byte of the source was read.</p>");
  EXPECT_EQ(L[39], "<p>No assisted analysis was run on this case.</p>");
  EXPECT_EQ(L[42], "<p>Hash chain: Valid: 2 entries, every link checked. Last entry hash <code>" + entries[1].hash +
                       "</code>.</p>");
  // The whole table is one line, so the row order, the dates and the shortened hashes are all
  // fixed by this comparison.
  EXPECT_EQ(L[43],
            "<table><thead><tr><th>#</th><th>Time</th><th>Action</th><th>Detail</th><th>Entry hash</th></tr>"
            "</thead><tbody><tr><td>1</td><td>1970-01-02 00:00:00 UTC</td><td>acquire.start</td><td>case=2024/17 "
            "source=/dev/sdb1</td><td><code>bbbbbbbbbbbbbbbb</code></td></tr><tr><td>2</td><td>1970-01-03 00:00:00 "
            "UTC</td><td>acquire.done</td><td>verified=true</td><td><code>bbbbbbbbbbbbbbbb</code></td></tr></tbody>"
            "</table>");
  EXPECT_EQ(L[21], "line two</dd>");
  EXPECT_EQ(L[47], "</body></html>");
  // Self-contained: no script, no outside resource.
  for (const char* s : {"<script", "src=", "href=", "http:", "https:", "url("}) {
    EXPECT_EQ(page.find(s), std::string::npos) << s;
  }
}

// The manifest against the case log: only a manifest that agrees with the
// log's entries of its acquisition, and whose image last hashed again to
// the same value, is shown as verified; otherwise the page says what differs.
TEST(AcquisitionReport, TheManifestIsHeldAgainstTheCaseLog) {
  const ImageManifest m = sample_manifest();
  const std::string image = m.image_path, sha = m.sha256, other(64, 'f');
  // Builds the log of a complete acquisition of the sample image, with the given hash in both the
  // verify and the done entry. Passing another hash makes manifest and log disagree, the same
  // picture as an edited manifest. Further entries follow as number 5 onwards.
  auto log_of = [&](const std::string& done_sha, std::vector<AuditEntry> more = {}) {
    std::vector<AuditEntry> e = {
        entry(1, "acquire.start", "case=2024/17 source=/dev/sdb1 (offset 0, length 4096) length=4096 image=" + image),
        entry(2, "acquire.verify", "sha256=" + done_sha + " length=4096 result=match"),
        entry(3, "manifest.write", image + ".manifest.json"),
        entry(4, "acquire.done", "sha256=" + done_sha + " verified=true")};
    for (auto& x : more) e.push_back(std::move(x));
    return e;
  };
  // Cuts out the verification row, which ends with its line. Without this, a phrase found
  // elsewhere on the page could satisfy a check.
  auto verification = [](const std::string& page) {
    const auto at = page.find("<dt>Verification</dt><dd>");
    return page.substr(at, page.find('\n', at) - at);
  };
  struct Case {
    std::string name;
    std::vector<AuditEntry> entries;
    AuditVerdict verdict;
    std::string want_start;  // what the verification text begins with
    std::string want_also;
  };
  // Says four entries even where the log built for a case has five or none. The verification text
  // looks at nothing in the verdict but whether it is valid.
  const auto valid = AuditVerdict::make_valid(4, "x");
  // Re-hash entries are tied to the acquisition by their image path: the mismatch recorded for
  // /x.img leaves the sample image verified, while the same mismatch for its own path does not. An
  // empty want_also is found in any text, so those rows check the beginning alone.
  const std::vector<Case> cases = {
      {"agrees", log_of(sha), valid, "<span class=\"ok\">Verified", "agrees with the case log's entries of this acquisition (from entry 1)"},
      {"manifest hash edited", log_of(other), valid, "<span class=\"bad\">NOT VERIFIED: the manifest does not agree",
       "<tr><td>SHA-256 taken while writing</td><td>" + sha + "</td><td>" + other + " (entry 4, acquire.done)</td></tr>"},
      {"no acquisition of this image", {}, valid, "<span class=\"bad\">NOT VERIFIED", "<td>none recorded</td>"},
      {"broken log", {}, AuditVerdict::make_broken(2, "r"), "<span class=\"bad\">NOT VERIFIED: the case log is broken", ""},
      {"hashed again, same", log_of(sha, {entry(5, "image.rehash", "sha256=" + sha + " length=4096 manifest=match log=match image=" + image)}),
       valid, "<span class=\"ok\">Verified", "Hashed again on 1970-01-06 00:00:00 UTC (entry 5): the image file matched"},
      {"hashed again, changed", log_of(sha, {entry(5, "image.rehash", "sha256=" + other + " length=4096 manifest=MISMATCH log=MISMATCH image=" + image)}),
       valid, "<span class=\"bad\">NOT VERIFIED: the image file was hashed again on 1970-01-06 00:00:00 UTC (entry 5)", ""},
      {"another image hashed again", log_of(sha, {entry(5, "image.rehash", "sha256=" + other + " length=1 manifest=MISMATCH log=MISMATCH image=/x.img")}),
       valid, "<span class=\"ok\">Verified", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v = verification(render_acquisition_report(m, c.verdict, c.entries));
    // rfind with position 0 matches at the start or not at all, so this is a test of the prefix.
    EXPECT_EQ(v.rfind("<dt>Verification</dt><dd>" + c.want_start, 0), 0u) << v;
    EXPECT_NE(v.find(c.want_also), std::string::npos) << v;
  }
  // An acquisition started and never ended is named beside the chain's state.
  AuditVerdict unfinished = valid;
  // The angle brackets in the path show that this sentence escapes its value too.
  unfinished.unfinished = UnfinishedAcquisition{5, "/cases/x <1>.img"};
  EXPECT_NE(render_acquisition_report(m, unfinished, log_of(sha))
                .find("every link checked. Last entry hash <code>x</code>. <strong class=\"bad\">Unfinished "
                      "acquisition</strong>: entry 5 records the start of an acquisition of /cases/x &lt;1&gt;.img "
                      "and no later entry records its end"),
            std::string::npos);
}

TEST(AcquisitionReport, NamesTheSourceDisk) {
  ImageManifest m = sample_manifest();
  // One value is absent and the rest are present, so both wordings of the disk rows appear. The
  // model's brackets must come out as entities.
  m.source_disk = SourceDisk{"<ATA> Disk", std::nullopt, 4096, 512, 4096};
  const std::string page = render_acquisition_report(m, AuditVerdict::make_valid(0, std::string(64, '0')), {});
  const auto L = lines_of(page);
  // As many lines as the page without a disk, because the disk's rows are appended to the source
  // line.
  ASSERT_EQ(L.size(), 48u);
  EXPECT_EQ(L[26], "<dt>Source</dt><dd>/dev/sdb1 (offset 0, length 4096)</dd><dt>Source disk</dt><dd>&lt;ATA&gt; "
                   "Disk</dd><dt>Disk serial number</dt><dd>not reported</dd><dt>Disk size</dt><dd>4096 bytes</dd>"
                   "<dt>Logical sector size</dt><dd>512 bytes</dd><dt>Physical sector size</dt><dd>4096 bytes</dd>");
  EXPECT_EQ(L[30].rfind("<dt class=\"nobreak\">SHA-256</dt>", 0), 0u) << L[30];
  EXPECT_NE(page.find(".nobreak { white-space: nowrap; hyphens: none; }"), std::string::npos);
  // With no record at all there is a single row saying so, and the line ends right after it.
  m.source_disk.reset();
  EXPECT_NE(render_acquisition_report(m, AuditVerdict::make_valid(0, std::string(64, '0')), {})
                .find("</dd><dt>Source disk</dt><dd>not recorded</dd>\n"),
            std::string::npos);
}

TEST(AcquisitionReport, EveryOutsideValueIsEscaped) {
  // Holds the five characters that are replaced, and no white space, so it stays one token inside
  // an entry's detail.
  const std::string evil = "<script>&\"'";
  const std::string escaped = "&lt;script&gt;&amp;&quot;&#39;";
  ImageManifest m = sample_manifest();
  m.tool = m.tool_version = m.source = m.image_path = m.sha256 = evil;
  m.case_info = {evil, evil, evil, evil};
  m.unreadable = {{0, 512, evil}, {4096, 512, evil}};
  m.verified = false;
  // The second action starts with "llm.", so this entry is shown twice, in the analysis table and
  // in the audit trail. The first one appears in the audit trail alone.
  const std::vector<AuditEntry> entries = {entry(1, evil, evil), entry(2, "llm." + evil, evil + " outcome=" + evil)};
  const std::string page = render_acquisition_report(m, AuditVerdict::make_valid(2, evil), entries);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // No raw apostrophe may occur on the whole page, so the page's fixed wording has to do without
  // one as well.
  EXPECT_EQ(page.find('\''), std::string::npos);
  size_t count = 0;
  // Counting catches a value that is missing or doubly escaped, which a search for the raw text
  // would not notice: after a second pass its ampersands would read &amp;amp; and the match would
  // fail.
  for (size_t at = page.find(escaped); at != std::string::npos; at = page.find(escaped, at + 1)) ++count;
  // Case number (3 times), examiner, authority, notes; source, image, hash;
  // 2 range errors; audit rows (2 actions, 3 in the details); the analysis
  // row (1 action, 2 in its detail); the chain's last hash; tool and version;
  // the image path in the table of what differs from the log.
  EXPECT_EQ(count, 3u + 3 + 3 + 2 + 5 + 3 + 1 + 2 + 1);
  EXPECT_NE(page.find("<span class=\"bad\">NOT VERIFIED"), std::string::npos);
  EXPECT_NE(page.find("<p>2 range(s). Their bytes are zeros in the image.</p>"), std::string::npos);

  // A broken log comes with no entries. The reason is outside text like the rest and must be
  // escaped.
  const std::string broken = render_acquisition_report(m, AuditVerdict::make_broken(3, evil), {});
  EXPECT_NE(broken.find("<p>Hash chain: <strong>BROKEN at entry 3</strong>: " + escaped +
                        ". Entries from that point cannot be relied on.</p>"),
            std::string::npos);
  EXPECT_NE(broken.find("<tbody></tbody>"), std::string::npos);
}

TEST(AcquisitionReport, AssistedAnalysisTally) {
  // The cost is 2500 + 1500 = 4000 micro-dollars, shown as 0.0040. The values -5, the empty one,
  // 12a and the one just above the u64 range add nothing, and the 999 belongs to an entry outside
  // the analysis. Entries 3 to 6 are the four requests; three of them failed: number 4 because its
  // first outcome is "error", number 5 because "OK" is not "ok", and number 6 because it has no
  // outcome token with a value.
  const std::vector<AuditEntry> entries = {
      entry(1, "acquire.start", "cost_micro_usd=999"),  // not an analysis entry
      entry(2, "llm.consent", "provider=glm model=m scope=text_extracts cost_micro_usd=+2500"),
      entry(3, "llm.request", "provider=glm outcome=ok cost_micro_usd=1500"),
      entry(4, "llm.request", "provider=glm outcome=error outcome=ok cost_micro_usd=-5"),
      entry(5, "llm.request", "provider=glm outcome=OK cost_micro_usd="),
      entry(6, "llm.request", "provider=glm xoutcome=ok outcome cost_micro_usd=12a"),
      entry(7, "llm.cache_hit", "provider=glm\xe3\x80\x80" "cost_micro_usd=18446744073709551616"),
      entry(8, "LLM.request", "outcome=ok"),
  };
  const std::string page = render_acquisition_report(sample_manifest(), AuditVerdict::make_valid(8, "x"), entries);
  const std::string pad(9, ' ');
  EXPECT_NE(page.find("<dl>" + pad + "<dt>Consent entries</dt><dd>1</dd>" + pad +
                      "<dt>Requests to a provider</dt><dd>4 (3 failed)</dd>" + pad +
                      "<dt>Replies served from the case cache</dt><dd>1</dd>" + pad +
                      "<dt>Recorded cost</dt><dd>0.0040 USD (estimate from the prices entered in settings)</dd>" +
                      pad + "</dl>" + pad + "<p>Hypotheses proposed by the model are <strong>unverified</strong>."),
            std::string::npos);
  // Six analysis rows, the entry "LLM.request" not among them.
  const size_t table = page.find("<th>Detail</th></tr></thead><tbody><tr><td>2</td>");
  // The search text has the table body right after the "Detail" heading. The audit table has one
  // more column there, so the position found is that of the analysis table, and its first row is
  // entry 2, not entry 1.
  ASSERT_NE(table, std::string::npos);
  EXPECT_NE(page.find("<tr><td>7</td>", table), std::string::npos);
  // The analysis table is the last thing before the audit heading, so this shows that entry 8 did
  // not become its closing row.
  EXPECT_EQ(page.find("LLM.request</td><td>outcome=ok</td></tr></tbody></table>\n\n<h2>Audit"), std::string::npos);
}

TEST(AcquisitionReport, TimesAndDetailTokens) {
  // Chosen at the edges: the last millisecond of a day, a leap day in a century year that has one,
  // the first year with five digits, and the two values on either side of the switch to plain
  // milliseconds.
  const std::vector<std::pair<uint64_t, std::string>> times = {
      {0, "1970-01-01 00:00:00 UTC"},
      {86'399'999, "1970-01-01 23:59:59 UTC"},
      {951'782'400'000, "2000-02-29 00:00:00 UTC"},
      {253'402'300'800'000, "10000-01-01 00:00:00 UTC"},
      {31'494'784'780'799'999, "999999-12-31 23:59:59 UTC"},
      {31'494'784'780'800'000, "31494784780800000 ms"},
  };
  for (const auto& [ms, want] : times) EXPECT_EQ(format_utc_ms(ms), want) << ms;

  struct Token {
    std::string detail, key;
    std::optional<std::string> want;
  };
  // The separators include a tab, the ideographic space U+3000 and the no-break space U+00A0, so
  // splitting has to recognise UTF-8 white space and not just ASCII. When a key occurs twice, its
  // first value is given.
  const std::vector<Token> tokens = {
      {"outcome=ok", "outcome", "ok"},
      {"outcome", "outcome", std::nullopt},
      {"xoutcome=ok", "outcome", std::nullopt},
      {"outcome=error outcome=ok", "outcome", "error"},
      {"a=1\toutcome=\n", "outcome", ""},
      {"a=1\xe3\x80\x80outcome=ok", "outcome", "ok"},
      {"a=1\xc2\xa0outcome=ok", "outcome", "ok"},
      {"", "outcome", std::nullopt},
  };
  for (const auto& t : tokens) {
    auto got = detail_value(t.detail, t.key);
    // The view is copied into a string so that an absent value and an empty one stay different in
    // the comparison.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, t.want) << t.detail;
  }
  // The line feed and the two bytes of the accented letter pass through unchanged.
  EXPECT_EQ(html_escape("a<b & \"c\" 'd' >\n\xc3\xa9"), "a&lt;b &amp; &quot;c&quot; &#39;d&#39; &gt;\n\xc3\xa9");
}

}  // namespace
}  // namespace kd::forensics
