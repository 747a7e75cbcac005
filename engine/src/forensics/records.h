// The records an acquisition passes around: the case, an unreadable range,
// the image manifest and the progress payload, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.h"

namespace kd::forensics {

inline constexpr const char* kToolName = "Kelvadrome";
inline constexpr const char* kToolVersion = "0.1.0";

// The error of a run stopped by its cancel flag: "acquisition cancelled",
// code cancelled.
inline constexpr const char* kAcquisitionCancelled = "acquisition cancelled";
EngineError acquisition_cancelled();

struct CaseInfo {
  std::string case_number;      // "caseNumber", as typed (never trimmed here)
  std::string examiner;         // "examiner"
  std::string legal_authority;  // "legalAuthority"
  std::string notes;            // "notes", empty when absent
  bool operator==(const CaseInfo&) const = default;
};

// A stretch of the source that could not be read; zeros in the image.
struct UnreadableRange {
  uint64_t offset = 0;  // from the start of the source (not of the device)
  uint64_t length = 0;
  std::string error;    // the read failure's display text
  bool operator==(const UnreadableRange&) const = default;
};

// The disk that holds the source, as the disk list described it when the
// acquisition began.
struct SourceDisk {
  std::string model;
  std::optional<std::string> serial;
  uint64_t size_bytes = 0;
  std::optional<uint32_t> logical_sector_size;
  std::optional<uint32_t> physical_sector_size;
  bool operator==(const SourceDisk&) const = default;
};

struct ImageManifest {
  std::string tool = kToolName;
  std::string tool_version = kToolVersion;
  CaseInfo case_info;
  std::string source;       // "{device} (offset {base}, length {size})"
  uint64_t source_len = 0;  // bytes of the source, and bytes written to the image
  std::string image_path;   // text form of the image's full path
  uint64_t image_len = 0;   // length of the image as read back
  std::string sha256;       // hash of the bytes while they were written
  uint64_t started_ms = 0;
  uint64_t finished_ms = 0;
  bool verified = false;    // read-back length and hash equal what was written
  std::vector<UnreadableRange> unreadable;
  // "sourceDisk", after the other keys and only when known (a source that
  // is no listed disk, or a manifest written before disks were recorded).
  std::optional<SourceDisk> source_disk;
  // "wholeDisk", written only when true: the source is the whole disk (its
  // partition table, every partition and the space between and after).
  bool whole_disk = false;
  // "bootSectorBackup", written only when set: the source is a volume whose
  // first sector is no valid boot sector, its file system recognised by the
  // backup copy at this byte of the source.
  std::optional<uint64_t> boot_sector_backup;
  bool operator==(const ImageManifest&) const = default;
};

// The manifest file's text: pretty JSON, two blanks per level, no final LF.
std::string manifest_file_text(const ImageManifest& m);
// The command answer: compact JSON, the same keys in the same order.
std::string manifest_compact_json(const ImageManifest& m);
// The "forensic-progress" payload: {"done":N,"total":N,"pass":"...","retryBytes":N}:
// bytes of the image written, of the source, the pass the copy is in
// ("copy", "retry", "trim", "scrape"; "verify" while the image is read back)
// and the bytes it has yet to read again.
std::string progress_json(uint64_t done, uint64_t total, std::string_view pass = "copy", uint64_t retry_bytes = 0);

}  // namespace kd::forensics
