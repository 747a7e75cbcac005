/*
 * Gathers the log entries of one image's acquisition and lists where the image's manifest
 * disagrees with them. find_acquisition walks the entries in log order and keeps pointers to the
 * relevant ones; compare_with_log then builds the expected texts from the manifest and sets them
 * against the logged ones. The detail texts tie the two together: start_entry_detail and
 * rehash_detail put image= last, and start_entry_image reads it back from there. UnfinishedTracker
 * works apart from this and needs just one entry at a time.
 */
#include "forensics/acquisition_trail.h"

#include "forensics/report.h"

namespace kd::forensics {
namespace {

constexpr std::string_view kImageKey = " image=";

// A null entry and a missing key both give an empty text, so compare_with_log compares a key the
// entry lacks like any other value.
std::string value_of(const AuditEntry* e, std::string_view key) {
  if (!e) return {};
  auto v = detail_value(e->detail, key);
  return v ? std::string(*v) : std::string();
}

// Reads e without a null test, so callers must have found the entry first.
std::string at_entry(const AuditEntry* e, const std::string& value) {
  return value + " (entry " + std::to_string(e->seq) + ", " + e->action + ")";
}

}  // namespace

std::string start_entry_image(const std::string& detail) {
  // Takes everything after the key, not just one token, so a path with blanks comes back whole.
  const auto at = detail.find(kImageKey);
  return at == std::string::npos ? std::string() : detail.substr(at + kImageKey.size());
}

// End entries are not matched by image: each of the three kinds closes whatever is open. A new
// start replaces an open one, so entries must be passed in log order.
void UnfinishedTracker::see(const AuditEntry& e) {
  if (e.action == "acquire.start") {
    open_ = UnfinishedAcquisition{e.seq, start_entry_image(e.detail)};
  } else if (e.action == "acquire.done" || e.action == "acquire.failed" || e.action == "acquire.cancelled") {
    open_.reset();
  }
}

// The result points into entries, so that vector must outlive it and stay unchanged. Without a
// matching start, start is null, yet rehashes may still be filled.
AcquisitionEntries find_acquisition(const std::vector<AuditEntry>& entries, const std::string& image_path) {
  AcquisitionEntries a;
  bool in = false;
  for (const AuditEntry& e : entries) {
    if (e.action == "acquire.start") {
      // The last acquisition of that image, should a name ever repeat.
      in = start_entry_image(e.detail) == image_path;
      // A repeated image drops what was found for the earlier run but keeps the rehashes, which
      // belong to the image and not to one run.
      if (in) a = AcquisitionEntries{&e, nullptr, nullptr, nullptr, nullptr, std::move(a.rehashes)};
      continue;
    }
    if (e.action == "image.rehash" && start_entry_image(e.detail) == image_path) a.rehashes.push_back(&e);
    if (!in) continue;
    // The null tests here and below keep the first entry of each kind within a run.
    if (e.action == "acquire.unreadable" && !a.unreadable) a.unreadable = &e;
    if (e.action == "acquire.verify" && !a.verify) a.verify = &e;
    if (e.action == "manifest.write" && !a.manifest_write) a.manifest_write = &e;
    if (e.action == "acquire.done" && !a.done) a.done = &e;
    // Comes last so that the end entry itself can still be stored as done.
    if (e.action == "acquire.done" || e.action == "acquire.failed" || e.action == "acquire.cancelled") in = false;
  }
  return a;
}

// compare_with_log tests this text for equality with the logged detail, so a change of order,
// spacing or wording here makes logs already written differ from their manifests.
std::string start_entry_detail(const ImageManifest& m) {
  std::string marks;
  if (m.whole_disk) marks += " whole_disk=true";
  if (m.boot_sector_backup) marks += " boot_sector=damaged backup_at=" + std::to_string(*m.boot_sector_backup);
  return "case=" + m.case_info.case_number + " source=" + m.source + marks + " length=" + std::to_string(m.source_len) +
         " image=" + m.image_path;
}

std::vector<TrailDifference> compare_with_log(const ImageManifest& m, const std::string& manifest_path,
                                              const AcquisitionEntries& a) {
  std::vector<TrailDifference> out;
  if (!a.start) {
    out.push_back({"Acquisition of this image", m.image_path, "none recorded"});
    return out;
  }
  const std::string start = start_entry_detail(m);
  if (a.start->detail != start) out.push_back({"Case, source and length", start, at_entry(a.start, a.start->detail)});

  uint64_t zeroed = 0;
  // Two ranges of 512 and 1024 bytes give "2 range(s), 1536 bytes"; the logged counts are put in
  // the same form below.
  for (const auto& r : m.unreadable) zeroed += r.length;
  const std::string ranges = std::to_string(m.unreadable.size()) + " range(s), " + std::to_string(zeroed) + " bytes";
  if (!a.unreadable) {
    // No entry and no ranges in the manifest count as agreement.
    if (!m.unreadable.empty()) out.push_back({"Unreadable ranges", ranges, "none recorded"});
  } else {
    const std::string logged = value_of(a.unreadable, "ranges") + " range(s), " +
                               value_of(a.unreadable, "bytes_zeroed") + " bytes";
    if (logged != ranges) out.push_back({"Unreadable ranges", ranges, at_entry(a.unreadable, logged)});
  }

  if (!a.verify) {
    out.push_back({"Read-back", m.verified ? "match" : "MISMATCH", "none recorded"});
  } else {
    const std::string result = value_of(a.verify, "result");
    if (result != (m.verified ? "match" : "MISMATCH")) {
      out.push_back({"Read-back result", m.verified ? "match" : "MISMATCH", at_entry(a.verify, result)});
    }
    if (value_of(a.verify, "length") != std::to_string(m.image_len)) {
      out.push_back({"Image length", std::to_string(m.image_len), at_entry(a.verify, value_of(a.verify, "length"))});
    }
    // A read-back that matched read the hash taken while writing.
    if (result == "match" && value_of(a.verify, "sha256") != m.sha256) {
      out.push_back({"SHA-256 read back", m.sha256, at_entry(a.verify, value_of(a.verify, "sha256"))});
    }
  }
  // Only a differing path is reported; a missing manifest.write entry adds no difference.
  if (a.manifest_write && a.manifest_write->detail != manifest_path) {
    out.push_back({"Manifest file", manifest_path, at_entry(a.manifest_write, a.manifest_write->detail)});
  }
  if (!a.done) {
    out.push_back({"SHA-256 taken while writing", m.sha256, "none recorded (the acquisition has no end entry)"});
  } else {
    if (value_of(a.done, "sha256") != m.sha256) {
      out.push_back({"SHA-256 taken while writing", m.sha256, at_entry(a.done, value_of(a.done, "sha256"))});
    }
    if (value_of(a.done, "verified") != (m.verified ? "true" : "false")) {
      out.push_back({"Verified", m.verified ? "true" : "false", at_entry(a.done, value_of(a.done, "verified"))});
    }
  }
  return out;
}

// An empty log_match is written as "none", apart from a mismatch. The image goes last because
// find_acquisition reads it with start_entry_image, which takes the rest of the text.
std::string rehash_detail(const std::string& sha256, uint64_t length, bool manifest_match,
                          std::optional<bool> log_match, const std::string& image) {
  return "sha256=" + sha256 + " length=" + std::to_string(length) + " manifest=" + (manifest_match ? "match" : "MISMATCH") +
         " log=" + (!log_match ? "none" : *log_match ? "match" : "MISMATCH") + " image=" + image;
}

}  // namespace kd::forensics
