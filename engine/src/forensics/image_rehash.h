// Hashing a finished image again, later: the image file beside its manifest
// is read whole from the disk and its SHA-256 and length are held against
// both the manifest and the case log's entries of its acquisition; the
// outcome is recorded in the case log ("image.rehash").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/engine_error.h"

namespace kd::forensics {

struct RehashOutcome {
  std::string image_path;  // the file read: the manifest's path less ".manifest.json"
  uint64_t length = 0;
  std::string sha256;
  std::string manifest_sha256;
  bool manifest_match = false;  // the manifest names this file, its hash and its length
  std::optional<std::string> log_sha256;  // "acquire.done" of its acquisition; none without one
  std::optional<bool> log_match;
  uint64_t entry = 0;  // the "image.rehash" entry
};

// Needs a manifest named after its image and a case log that is not broken
// beside it.  progress hears the bytes read so far and the image's length.
Result<RehashOutcome> rehash_image(const std::filesystem::path& manifest_path,
                                   const std::function<void(uint64_t done, uint64_t total)>& progress);

// The command's answer: {"imagePath","length","sha256","manifestSha256",
// "manifestMatch","logSha256","logMatch","entry"} (null for no log entry).
std::string rehash_json(const RehashOutcome& r);

}  // namespace kd::forensics
