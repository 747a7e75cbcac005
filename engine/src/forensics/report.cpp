/*
 * Turns a manifest, the verdict on the case log and the log's entries into one HTML page held in a
 * string. The renderer writes the page's skeleton line by line and fills it with fragments from
 * the helpers, which tally the analysis entries, judge the manifest against the log and build the
 * table rows. The helpers return finished HTML in which text from the records is already escaped,
 * so the renderer inserts it as it stands; escaping it again would show the tags as text. The
 * result depends on the arguments alone: there is no shared state, no clock and no file access.
 */
#include "forensics/report.h"

#include <cstdio>

#include "forensics/acquisition_trail.h"
#include "forensics/white_space.h"

namespace kd::forensics {
namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

// What one pass over the log yields. The flag is kept apart from the counters because an "llm."
// action of another kind gets a row without raising a counter.
struct Tally {
  uint64_t consents = 0;
  uint64_t requests = 0;
  uint64_t failed = 0;
  uint64_t cache_hits = 0;
  uint64_t cost_micro_usd = 0;
  std::string rows;
  bool any = false;
};

// "+123" or "123" within u64; anything else is nothing.
std::optional<uint64_t> parse_cost(std::string_view v) {
  // One plus sign is dropped. A lone "+" is then empty and refused, and "++5" fails at its second
  // sign.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, since afterwards the wrapped value would look valid.
    // With n = 1844674407370955161 a last digit of 5 passes and gives the largest u64, while 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Tally tally_analysis(const std::vector<AuditEntry>& entries) {
  Tally t;
  for (const auto& e : entries) {
    // The prefix is compared with its case, so "LLM.request" is left out of the tally but still
    // appears in the audit trail.
    if (e.action.rfind("llm.", 0) != 0) continue;
    t.any = true;
    if (e.action == "llm.consent") ++t.consents;
    if (e.action == "llm.request") {
      ++t.requests;
      // Success has to be stated exactly: a request with no outcome, or with "OK", counts as
      // failed. The number of requests includes the failed ones.
      const auto outcome = detail_value(e.detail, "outcome");
      if (!outcome || *outcome != "ok") ++t.failed;
    }
    if (e.action == "llm.cache_hit") ++t.cache_hits;
    // The cost is taken from whichever analysis entry carries one, a consent as well as a request.
    // One that cannot be parsed adds nothing, but its entry is still listed below with the detail
    // as logged.
    if (auto v = detail_value(e.detail, "cost_micro_usd")) {
      if (auto c = parse_cost(*v)) t.cost_micro_usd += *c;  // wraps like the u64 sum it is
    }
    t.rows += "<tr><td>" + dec(e.seq) + "</td><td>" + html_escape(format_utc_ms(e.time_ms)) + "</td><td>" +
              html_escape(e.action) + "</td><td>" + html_escape(e.detail) + "</td></tr>";
  }
  return t;
}

std::string analysis_fragment(const std::vector<AuditEntry>& entries) {
  const Tally t = tally_analysis(entries);
  if (!t.any) return "<p>No assisted analysis was run on this case.</p>";
  char cost[64];
  // Micro-dollars become dollars with four decimals: 4000 is shown as 0.0040, and a total of 40 as
  // 0.0000. The largest u64 needs 14 digits before the point, well within the buffer.
  std::snprintf(cost, sizeof cost, "%.4f", static_cast<double>(t.cost_micro_usd) / 1'000'000.0);
  // The elements are parted by spaces and not by line feeds, so the whole fragment stays on one
  // line of the page. A browser does not show the spaces, but the expected text in the tests
  // contains them.
  const std::string pad(9, ' ');
  return "<dl>" + pad + "<dt>Consent entries</dt><dd>" + dec(t.consents) + "</dd>" + pad +
         "<dt>Requests to a provider</dt><dd>" + dec(t.requests) + " (" + dec(t.failed) + " failed)</dd>" + pad +
         "<dt>Replies served from the case cache</dt><dd>" + dec(t.cache_hits) + "</dd>" + pad +
         "<dt>Recorded cost</dt><dd>" + cost + " USD (estimate from the prices entered in settings)</dd>" + pad +
         "</dl>" + pad +
         "<p>Hypotheses proposed by the model are <strong>unverified</strong>. Each one cites the evidence "
         "identifiers it rests on; none is a finding until the examiner checks it against the source.</p>" +
         pad + "<table><thead><tr><th>#</th><th>Time</th><th>Action</th><th>Detail</th></tr></thead><tbody>" +
         t.rows + "</tbody></table>";
}

// Ranges are listed in the manifest's order, neither sorted nor merged, and the count is the
// number of records, not of bytes.
std::string ranges_fragment(const std::vector<UnreadableRange>& ranges) {
  if (ranges.empty()) return "<p>None. Every byte of the source was read.</p>";
  std::string rows;
  for (const auto& r : ranges) {
    rows += "<tr><td>" + dec(r.offset) + "</td><td>" + dec(r.length) + "</td><td>" + html_escape(r.error) +
            "</td></tr>";
  }
  return "<p>" + dec(ranges.size()) +
         " range(s). Their bytes are zeros in the image.</p><table><thead><tr><th>Offset (bytes)</th>"
         "<th>Length (bytes)</th><th>Error</th></tr></thead><tbody>" +
         rows + "</tbody></table>";
}

// The manifest's own verdict, held against the case log: a manifest that
// differs from the log's entries of its acquisition, or an image whose last
// re-hash did not match, is never shown as verified.
std::string verification_text(const ImageManifest& m, const std::vector<AuditEntry>& entries,
                              const AuditVerdict& verdict, const std::string& manifest_path) {
  // What was compared, so a reader need not guess.
  const std::string compared =
      " Compared: the SHA-256 and length of the image file read back from the disk (not from memory) "
      "with the SHA-256 and byte count taken while the image was written.";
  // Opens a span that each return using it has to close.
  const std::string not_verified = "<span class=\"bad\">NOT VERIFIED: ";
  // Must come before the comparison. The entries are empty for a broken log, so comparing would
  // list missing entries instead of naming the real cause.
  if (!verdict.valid) {
    return not_verified + "the case log is broken, so the manifest cannot be checked against it.</span>";
  }
  const AcquisitionEntries a = find_acquisition(entries, m.image_path);
  // Both paths go in unescaped, because they are compared with the log's raw text; escaping
  // happens when the differences are written out. The use of a.start further down relies on an
  // empty list here meaning that a start entry was found.
  const auto differences = compare_with_log(m, manifest_path, a);
  if (!differences.empty()) {
    std::string rows;
    for (const auto& d : differences) {
      rows += "<tr><td>" + html_escape(d.what) + "</td><td>" + html_escape(d.manifest) + "</td><td>" +
              html_escape(d.log) + "</td></tr>";
    }
    return not_verified + "the manifest does not agree with the case log.</span> Where they differ:<table><thead>"
           "<tr><th>Recorded</th><th>Manifest</th><th>Case log</th></tr></thead><tbody>" + rows +
           "</tbody></table>";
  }
  std::string rehash;
  if (!a.rehashes.empty()) {
    // The last re-hash in the list decides alone: an earlier mismatch followed by a match does not
    // count against the image, and a late mismatch overrides earlier matches.
    const AuditEntry& r = *a.rehashes.back();
    const auto manifest = detail_value(r.detail, "manifest");
    const auto log = detail_value(r.detail, "log");
    const std::string when = html_escape(format_utc_ms(r.time_ms)) + " (entry " + dec(r.seq) + ")";
    // Both comparisons must be recorded as exactly "match". A missing token is treated like a
    // mismatch, so an incomplete entry cannot lead to a verified page.
    if (!manifest || *manifest != "match" || !log || *log != "match") {
      return not_verified + "the image file was hashed again on " + when +
             " and did not match its manifest and the case log.</span>";
    }
    rehash = " Hashed again on " + when + ": the image file matched its manifest and the case log.";
  }
  const std::string agrees = " The manifest agrees with the case log's entries of this acquisition (from entry " +
                             dec(a.start->seq) + ").";
  // The manifest's own flag is consulted last, once the log has nothing against it. A false flag
  // can reach this point too: it then means that manifest and log agree on a failed check.
  if (m.verified) {
    return "<span class=\"ok\">Verified: the image read back from disk matches the hash taken while it was "
           "written.</span>" + compared + agrees + rehash;
  }
  return "<span class=\"bad\">NOT VERIFIED: the image on disk does not match the hash taken while it was "
         "written.</span>" + compared + agrees + rehash;
}

// An acquisition of the case whose start is recorded and nothing after it.
std::string unfinished_text(const AuditVerdict& v) {
  // Gives empty text when there is nothing to report, so the caller can append it without a test.
  // For a broken chain the chain's own status says what matters. The text below starts with a
  // space because it follows a finished sentence.
  if (!v.valid || !v.unfinished) return {};
  return " <strong class=\"bad\">Unfinished acquisition</strong>: entry " + dec(v.unfinished->seq) +
         " records the start of an acquisition of " + html_escape(v.unfinished->image) +
         " and no later entry records its end; it was cut short or is still running.";
}

// The disk the source is on, as the disk list described it.
std::string source_disk_rows(const std::optional<SourceDisk>& d) {
  // "Not recorded" means that the manifest has no disk record; "not reported" below means that
  // there is a record but this value is absent from it.
  if (!d) return "<dt>Source disk</dt><dd>not recorded</dd>";
  auto sector = [](const std::optional<uint32_t>& n) { return n ? dec(*n) + " bytes" : std::string("not reported"); };
  return "<dt>Source disk</dt><dd>" + html_escape(d->model) + "</dd><dt>Disk serial number</dt><dd>" +
         (d->serial ? html_escape(*d->serial) : std::string("not reported")) + "</dd><dt>Disk size</dt><dd>" +
         dec(d->size_bytes) + " bytes</dd><dt>Logical sector size</dt><dd>" + sector(d->logical_sector_size) +
         "</dd><dt>Physical sector size</dt><dd>" + sector(d->physical_sector_size) + "</dd>";
}

std::string chain_status(const AuditVerdict& v) {
  if (v.valid) {
    // The number of entries comes from the verdict, not from the list shown in the table.
    return "Valid: " + dec(v.entries) + " entries, every link checked. Last entry hash <code>" +
           html_escape(v.last_hash) + "</code>.";
  }
  return "<strong>BROKEN at entry " + dec(v.seq) + "</strong>: " + html_escape(v.reason) +
         ". Entries from that point cannot be relied on.";
}

std::string audit_rows(const std::vector<AuditEntry>& entries) {
  std::string rows;
  for (const auto& e : entries) {
    // The first 16 characters of the hash are enough to tell rows apart by eye; the last entry's
    // full hash stands in the chain status. substr accepts a shorter or empty hash as it is.
    rows += "<tr><td>" + dec(e.seq) + "</td><td>" + html_escape(format_utc_ms(e.time_ms)) + "</td><td>" +
            html_escape(e.action) + "</td><td>" + html_escape(e.detail) + "</td><td><code>" +
            html_escape(e.hash.substr(0, 16)) + "</code></td></tr>";
  }
  return rows;
}

}  // namespace

std::string format_utc_ms(uint64_t ms) {
  // The limit is the last millisecond of the year 999999. Later values are given as a plain number
  // of milliseconds.
  if (ms > 31'494'784'780'799'999ull) return dec(ms) + " ms";
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  uint64_t z = ms / 86'400'000 + 719'468;
  // Days are counted from 1 March of the year 0, 719468 days before 1970, in eras of 400 years or
  // 146097 days. A year that starts in March has its leap day at the very end, so the month
  // arithmetic need not know about leap years.
  const uint64_t era = z / 146'097;
  const uint64_t doe = z - era * 146'097;
  // Takes the leap days out before dividing by 365. For 2000-02-29 the day number is 11016, so z =
  // 730484, era = 4 and doe = 146096; then yoe = (146096 - 100 + 4 - 1) / 365 = 399 and the year
  // so far is 1999.
  const uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  uint64_t year = yoe + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months run from March = 0, and five of them in a row from March take 153 days. In the same
  // example doy = 365, so mp = 11, the day is 365 - 337 + 1 = 29 and the month is 11 - 9 = 2.
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year and belong to the next calendar year: 1999
  // becomes 2000.
  if (month <= 2) ++year;
  // Milliseconds are cut off, not rounded, so 86399999 is still 23:59:59 of the first day.
  const uint64_t s = (ms / 1000) % 86'400;
  char buf[64];
  // %04llu pads short years but does not cut long ones: the year 10000 takes five digits. The
  // casts are needed because uint64_t may be unsigned long, which does not fit %llu.
  std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02llu %02llu:%02llu:%02llu UTC",
                static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                static_cast<unsigned long long>(day), static_cast<unsigned long long>(s / 3600),
                static_cast<unsigned long long>((s % 3600) / 60), static_cast<unsigned long long>(s % 60));
  return buf;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works byte by byte, which is sound for UTF-8 because the bytes of a multi-byte character are
  // never ASCII. Being a single pass, it does not touch the ampersands it has just written; a
  // second call on the result would.
  for (char c : s) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The result is a view, not a copy, so the text of detail must outlive it. A value ends at the
// first white space, which is why a path with a space in it comes back shortened.
std::optional<std::string_view> detail_value(std::string_view detail, std::string_view key) {
  for (std::string_view token : split_white_space(detail)) {
    // The token must be longer than the key before the character after the key is looked at. A
    // bare "outcome" therefore gives nothing, "outcome=" gives an empty value, and "xoutcome=ok"
    // does not match.
    if (token.size() > key.size() && token.substr(0, key.size()) == key && token[key.size()] == '=') {
      return token.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

std::string render_acquisition_report(const ImageManifest& m, const AuditVerdict& verdict,
                                      const std::vector<AuditEntry>& entries, std::string_view manifest_path) {
  // Kept unescaped because it is used for comparison with the log.
  const std::string manifest_file =
      manifest_path.empty() ? m.image_path + ".manifest.json" : std::string(manifest_path);
  // Escaped once here for the three places that show it: the title, the heading paragraph and the
  // case list.
  const std::string a = html_escape(m.case_info.case_number);
  std::string p;
  // Ends each piece with a line feed, the last one included. A line feed inside a value, such as
  // the notes, is kept and adds a line to the page.
  auto line = [&](const std::string& s) {
    p += s;
    p += '\n';
  };
  line("<!doctype html>");
  line("<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Acquisition report " + a + "</title>");
  // The styles are part of the page so that it can be read without any other file. The classes
  // "ok" and "bad" are used by the helpers' fragments, so renaming one means changing both places.
  line("<style>");
  line("body { font: 13px/1.5 system-ui, sans-serif; color: #111; margin: 32px; max-width: 980px; }");
  line("h1 { font-size: 20px; margin: 0 0 4px; } h2 { font-size: 15px; margin: 28px 0 8px; border-bottom: 1px "
       "solid #ccc; padding-bottom: 4px; }");
  line("table { width: 100%; border-collapse: collapse; margin-top: 6px; }");
  line("th, td { border: 1px solid #ddd; padding: 4px 6px; text-align: left; vertical-align: top; }");
  line("th { background: #f4f4f4; } code { font-family: Consolas, monospace; font-size: 12px; word-break: "
       "break-all; }");
  line(".ok { color: #0a6b2d; font-weight: 600; } .bad { color: #b00020; font-weight: 600; } .nobreak { "
       "white-space: nowrap; hyphens: none; }");
  line("dl { display: grid; grid-template-columns: 220px 1fr; gap: 4px 12px; } dt { color: #555; } dd { margin: "
       "0; word-break: break-all; }");
  line("@media print { body { margin: 12mm; } h2 { break-after: avoid; } }");
  line("</style></head><body>");
  line("<h1>Acquisition report</h1>");
  line("<p>Case <strong>" + a + "</strong></p>");
  line("");
  line("<h2>Case and authority</h2>");
  line("<dl>");
  line("<dt>Case number</dt><dd>" + a + "</dd>");
  line("<dt>Examiner</dt><dd>" + html_escape(m.case_info.examiner) + "</dd>");
  line("<dt>Legal authority</dt><dd>" + html_escape(m.case_info.legal_authority) + "</dd>");
  line("<dt>Notes</dt><dd>" + html_escape(m.case_info.notes) + "</dd>");
  line("</dl>");
  line("");
  line("<h2>Source and image</h2>");
  line("<dl>");
  // The disk's rows share the source's line, so the number of lines does not depend on whether a
  // disk was recorded.
  line("<dt>Source</dt><dd>" + html_escape(m.source) + "</dd>" + source_disk_rows(m.source_disk));
  // This row and the next appear only when their mark is set. An ordinary volume gets no statement
  // about its extent or boot sector.
  if (m.whole_disk) {
    line("<dt>Source extent</dt><dd>the whole disk: every byte of it, any partition table and the space "
         "between and after partitions included</dd>");
  }
  if (m.boot_sector_backup) {
    line("<dt>Boot sector</dt><dd>damaged: the volume's file system was recognised by the backup copy of its boot "
         "sector at byte " + dec(*m.boot_sector_backup) + " of the source; the image holds the damaged sector as "
         "it was read</dd>");
  }
  line("<dt>Source length</dt><dd>" + dec(m.source_len) + " bytes</dd>");
  line("<dt>Image file</dt><dd>" + html_escape(m.image_path) + "</dd>");
  line("<dt>Image length</dt><dd>" + dec(m.image_len) + " bytes</dd>");
  // "SHA-256" is a name: never broken at its hyphen.
  line("<dt class=\"nobreak\">SHA-256</dt><dd><code>" + html_escape(m.sha256) + "</code></dd>");
  line("<dt>Acquisition</dt><dd>" + html_escape(format_utc_ms(m.started_ms)) + " to " +
       html_escape(format_utc_ms(m.finished_ms)) + "</dd>");
  line("<dt>Verification</dt><dd>" + verification_text(m, entries, verdict, manifest_file) + "</dd>");
  line("</dl>");
  line("");
  line("<h2>Unreadable ranges</h2>");
  line(ranges_fragment(m.unreadable));
  line("");
  line("<h2>Assisted analysis</h2>");
  // The same entries serve twice: the "llm." ones are summed up here, and the whole list follows
  // in the audit trail.
  line(analysis_fragment(entries));
  line("");
  line("<h2>Audit trail</h2>");
  line("<p>Hash chain: " + chain_status(verdict) + unfinished_text(verdict) + "</p>");
  // Without entries the table is still written, with its heading and an empty body.
  line("<table><thead><tr><th>#</th><th>Time</th><th>Action</th><th>Detail</th><th>Entry hash</th></tr></thead>"
       "<tbody>" + audit_rows(entries) + "</tbody></table>");
  line("");
  line("<h2>Tool</h2>");
  line("<p>" + html_escape(m.tool) + " " + html_escape(m.tool_version) +
       ". The report describes the operations recorded above. It does not evaluate the evidence.</p>");
  line("</body></html>");
  return p;
}

}  // namespace kd::forensics
