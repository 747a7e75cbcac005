// What the case log says about acquisitions: the entries of one image's
// acquisition (to hold its manifest against them), and an acquisition whose
// start is recorded with no end (the run was killed, or is still going).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "forensics/audit_log.h"
#include "forensics/records.h"

namespace kd::forensics {

// Finds a log's UnfinishedAcquisition, entry by entry as the check reads it.
class UnfinishedTracker {
 public:
  void see(const AuditEntry& e);
  const std::optional<UnfinishedAcquisition>& unfinished() const { return open_; }

 private:
  std::optional<UnfinishedAcquisition> open_;
};

// The detail of an acquisition's "acquire.start" entry, from its manifest:
// "case=… source=…[ whole_disk=true][ boot_sector=damaged backup_at=N]
// length=… image=…".
std::string start_entry_detail(const ImageManifest& m);

// The image= value of an "acquire.start" detail (the last token, which may
// hold blanks); empty when there is none.
std::string start_entry_image(const std::string& detail);

// The entries of the acquisition of one image: from its "acquire.start" to
// the next "acquire.start"; and every "image.rehash" of that image.
struct AcquisitionEntries {
  const AuditEntry* start = nullptr;
  const AuditEntry* unreadable = nullptr;
  const AuditEntry* verify = nullptr;
  const AuditEntry* manifest_write = nullptr;
  const AuditEntry* done = nullptr;
  std::vector<const AuditEntry*> rehashes;
};
AcquisitionEntries find_acquisition(const std::vector<AuditEntry>& entries, const std::string& image_path);

// One point where the manifest and the case log disagree.
struct TrailDifference {
  std::string what;      // "SHA-256 taken while writing"
  std::string manifest;  // the manifest's value
  std::string log;       // the log's value (and its entry)
  bool operator==(const TrailDifference&) const = default;
};

// Holds the manifest (found at manifest_path) against the log's entries of
// its acquisition.  Empty when they agree.
std::vector<TrailDifference> compare_with_log(const ImageManifest& m, const std::string& manifest_path,
                                              const AcquisitionEntries& a);

// The "image.rehash" detail: "sha256={} length={} manifest={} log={} image={}".
std::string rehash_detail(const std::string& sha256, uint64_t length, bool manifest_match,
                          std::optional<bool> log_match, const std::string& image);

}  // namespace kd::forensics
