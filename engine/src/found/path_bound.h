// The bound on a scan's path text.  A crafted volume can nest folders
// thousands deep, each holding deleted entries, so that every entry carries
// a path of tens of kilobytes and the scan sends gigabytes of them; no real
// volume comes near the limits here.  A path past them keeps its name and
// says where it was cut: "\…\<deep>\NAME".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "found/scan_entry.h"

namespace kd {

// A path of more folders than this is cut...
inline constexpr size_t kMaxPathFolders = 64;
// ...and so is one longer than this many bytes...
inline constexpr size_t kMaxPathBytes = 4096;
// ...and, once a scan's paths together are this long, every path longer
// than kShortPathBytes.
inline constexpr uint64_t kMaxScanPathBytes = 128ull << 20;
inline constexpr size_t kShortPathBytes = 256;

// The folder part of a cut path.
inline constexpr std::string_view kDeepFolders = "\\\xE2\x80\xA6\\<deep>";

// The path text one scan has sent so far.
class PathBound {
 public:
  // Cuts the entry's path to kDeepFolders + "\" + its name when it must be
  // cut, then counts it.
  void apply(ScanEntry& e);
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

// True when a path must be cut, by its folders and bytes alone.
bool path_too_deep(std::string_view path);

}  // namespace kd
