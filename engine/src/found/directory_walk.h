// The directory walk of the FAT and exFAT scans: the folder tree of the work
// list, the rules for what is reported and walked, the progress estimate of
// the "filesystem" phase, and the caps that keep a damaged volume from
// exhausting memory or time.  Each file system gives the walk a small
// adapter that reads and decodes its directories.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_flag.h"
#include "common/engine_error.h"
#include "common/event_sink.h"
#include "found/cluster_set.h"
#include "found/path_bound.h"
#include "found/scan_entry.h"

namespace kd {

// A chain longer than this many clusters is cut there.
inline constexpr size_t kMaxChainClusters = 1'000'000;
// The folders found by a walk: each knows its parent and its own name, so the
// work list costs one name per folder whatever the depth.
class FolderTree {
 public:
  static constexpr uint32_t kNoParent = UINT32_MAX;
  struct Folder {
    uint32_t parent = kNoParent;
    uint32_t first_cluster = 0;
    uint32_t path_bytes = 0;   // length of the full path
    uint32_t depth = 0;        // folders from the root (the root: 0)
    bool cut = false;          // its path is cut (found/path_bound.h); no name kept
    std::string name;
  };

  // Adds the root folder (empty path); gives its index.
  uint32_t add_root(uint32_t first_cluster);
  // Adds a subfolder; gives its index, or kNoParent when the tree is full.
  // A folder deeper than kMaxPathFolders, or whose path would be longer
  // than kMaxPathBytes, is walked like any other but its path is cut.
  uint32_t add(uint32_t parent, std::string name, uint32_t first_cluster);
  const Folder& operator[](uint32_t i) const { return folders_[i]; }
  // "\a\b" for the folder b in a in the root; "" for the root;
  // kDeepFolders for a folder whose path is cut.
  std::string path(uint32_t i) const;

 private:
  std::vector<Folder> folders_;
};

// Sends Started "filesystem" on construction and a Progress after each
// directory taken from the work list.  Its bytes_scanned is the phase's
// share done (total_bytes times directories done of those known), not bytes
// read: the speed it sends is that of the directory bytes really read.
class DirectoryWalkProgress {
 public:
  DirectoryWalkProgress(EventSink& sink, uint64_t total_bytes);
  void folder_found() { ++known_; }
  void file_reported() { ++files_; }
  void bytes_read(uint64_t n) { read_ += n; }
  // Counts one directory done and sends Progress.
  void directory_done();
  // Sends Progress for the next piece of work (counted as one directory by
  // folder_found) done to the given share, 0..1.
  void partly_done(double share);
  uint64_t files() const { return files_; }
  // Sends no more Progress (the walk goes on inside a later phase, whose
  // Progress counts that phase's bytes); the counts go on.
  void mute() { muted_ = true; }

 private:
  EventSink& sink_;
  bool muted_ = false;
  uint64_t total_bytes_;
  uint64_t known_ = 1;  // the root
  uint64_t done_ = 0;
  uint64_t files_ = 0;
  uint64_t read_ = 0;  // bytes of the directories read
  std::chrono::steady_clock::time_point start_;
};

// One entry of a directory as the walk sees it.
struct WalkEntry {
  std::optional<int64_t> modified;  // Unix seconds (UTC)
  std::string name;
  uint64_t size = 0;
  uint64_t record_number = 0;  // the scan entry's (how the file is read back)
  uint32_t first_cluster = 0;
  uint8_t score = 0;           // the recoverability score when it is reported deleted
  bool is_dir = false;
  bool deleted = false;
  bool first_letter_unknown = false;  // the name's first letter could not be read
  // Where its bytes lie on the volume when they are read back as one run
  // (the scan entry's data_start).
  std::optional<uint64_t> data_start;
};

// What a file system gives the walk: how its directories are read and
// decoded.  Called once per directory.
class DirectoryDecoder {
 public:
  virtual ~DirectoryDecoder() = default;
  // The bytes of a folder's directory (the folder's index in the tree and
  // its first cluster); an error passes the folder over.
  virtual IoResult<std::vector<uint8_t>> read_directory(uint32_t folder, uint32_t first_cluster) = 0;
  // Appends the entries of a directory's bytes to out, in order, "." and ".." left out.
  virtual void decode(std::span<const uint8_t> bytes, std::vector<WalkEntry>& out) = 0;
  // A subfolder named by entry e was added to the tree at index folder.
  virtual void folder_added(uint32_t /*folder*/, const WalkEntry& /*e*/) {}
  // A folder's directory was read, before its entries are decoded; live:
  // reached through existing entries only.
  virtual void directory_read(uint32_t /*folder*/, bool /*live*/, const std::vector<uint8_t>& /*bytes*/) {}
};

// The walk from the root folder: each folder's directory is read once (by
// its first cluster) and its entries are reported as `source` entries: the
// deleted files and folders (files with a size and a first cluster), and
// with include_existing, in folders reached through existing entries only,
// the existing ones too (not folders without a first cluster) with the
// score of an intact file.  Every folder with a first cluster not walked yet
// is walked in its turn.  Constructing it sends Started "filesystem".
class DirectoryWalk {
 public:
  DirectoryWalk(EventSink& sink, uint64_t total_bytes, uint32_t root_cluster, FileSource source,
                const CancelFlag& cancel, bool include_existing, DirectoryDecoder& decoder);

  // Takes folders from the work list until it is empty or the scan is cancelled.
  void walk();
  bool cancelled() const { return is_cancelled(*cancel_); }
  // From now on the walk stops on this flag instead (it outlives the walk).
  void stop_on(const CancelFlag& cancel) { cancel_ = &cancel; }

  // Adds a folder to the tree (not to the work list); live: reached through
  // existing entries only.  Gives its index, or FolderTree::kNoParent when
  // the tree is full.
  uint32_t add_folder(uint32_t parent, std::string name, uint32_t first_cluster, bool live);
  // Adds the folder entry e names below parent and puts it on the work list.
  void add_subfolder(uint32_t parent, const WalkEntry& e, bool live);
  // True when a folder with this first cluster was walked.
  bool walked(uint32_t first_cluster) const { return taken_.contains(first_cluster); }
  // Sends e as a scan entry below parent_path with the given score (its
  // path cut where the scan's path bound says).
  void report(WalkEntry& e, const std::string& parent_path, uint8_t score);

  const FolderTree& tree() const { return tree_; }
  DirectoryWalkProgress& progress() { return progress_; }
  // Sends the entries found so far (before a long step that finds none).
  void flush() { batch_.finish(); }
  // Sends the last batch; gives the number of files (not folders) reported.
  uint64_t finish();
  // From now on the files reported with a data_start are kept in listed().
  void keep_listed() { batch_.keep_listed(); }
  ListedExtents take_listed() { return batch_.take_listed(); }

 private:
  DirectoryDecoder& decoder_;
  const CancelFlag* cancel_;
  FileSource source_;
  bool include_existing_;
  DirectoryWalkProgress progress_;
  ScanBatch batch_;
  PathBound path_bound_;
  FolderTree tree_;
  std::vector<bool> live_;  // per folder of the tree
  std::vector<uint32_t> work_;
  ClusterSet taken_;  // first clusters of the folders walked
  std::vector<WalkEntry> entries_;  // of the directory being walked
};

}  // namespace kd
