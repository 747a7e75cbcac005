// What the FAT and exFAT directory walks share: the folder tree of the work
// list, the progress estimate of the "filesystem" phase, and the caps that
// keep a damaged volume from exhausting memory or time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/event_sink.h"

namespace kd {

// A chain longer than this many clusters is cut there.
inline constexpr size_t kMaxChainClusters = 1'000'000;
// A folder whose path would be longer than this (in bytes) is not walked:
// no real volume nests that deep, and a crafted one cannot make every entry
// carry an ever longer path.
inline constexpr size_t kMaxFolderPathBytes = 32'767;

// The folders found by a walk: each knows its parent and its own name, so the
// work list costs one name per folder whatever the depth.
class FolderTree {
 public:
  static constexpr uint32_t kNoParent = UINT32_MAX;
  struct Folder {
    uint32_t parent = kNoParent;
    uint32_t first_cluster = 0;
    uint64_t data_length = 0;  // exFAT: the folder's DataLength
    bool contiguous = false;   // exFAT: stored without a FAT chain
    uint32_t path_bytes = 0;   // length of the full path
    std::string name;
  };

  // Adds the root folder (empty path); gives its index.
  uint32_t add_root(uint32_t first_cluster);
  // Adds a subfolder; gives its index, or kNoParent when its path would be
  // longer than kMaxFolderPathBytes.
  uint32_t add(uint32_t parent, std::string name, uint32_t first_cluster, uint64_t data_length = 0,
               bool contiguous = false);
  const Folder& operator[](uint32_t i) const { return folders_[i]; }
  // "\a\b" for the folder b in a in the root; "" for the root.
  std::string path(uint32_t i) const;

 private:
  std::vector<Folder> folders_;
};

// Sends Started "filesystem" on construction and a Progress after each
// directory taken from the work list.
class DirectoryWalkProgress {
 public:
  DirectoryWalkProgress(EventSink& sink, uint64_t total_bytes);
  void folder_found() { ++known_; }
  void file_reported() { ++files_; }
  // Counts one directory done and sends Progress.
  void directory_done();
  // Sends Progress for the next piece of work (counted as one directory by
  // folder_found) done to the given share, 0..1.
  void partly_done(double share);
  uint64_t files() const { return files_; }

 private:
  EventSink& sink_;
  uint64_t total_bytes_;
  uint64_t known_ = 1;  // the root
  uint64_t done_ = 0;
  uint64_t files_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kd
