// The folders recovered files go into below the destination, and the files
// themselves: folders are entered one level at a time without following a
// symbolic link; a file is written under a temporary name in its folder and
// given its own name (the first one free there: "name", "name (2)", ...)
// only once it is complete and flushed, never replacing anything.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/engine_error.h"
#include "common/expected.h"
#include "platform/file_io.h"
#include "recovery/output_names.h"

namespace kd {

// How many names are tried for one file before it fails.
inline constexpr unsigned kMaxNameAttempts = 10'000;

// One output folder below the destination, open; shared by the files
// written into it until they have their names.
struct OutputDir {
  platform::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  std::string rel;          // the relative folder, "/"-joined ("" for the destination)
  std::string folder_path;  // the destination path joined with rel
  // The levels this run made for it (relative folders, outermost first).
  std::vector<std::string> made;
};

struct PlacementError {
  std::string name;   // the name for the FileFailed event
  std::string error;  // the failure text
};

// The output folders of one run, kept open.  A folder is made and entered
// one level at a time from the destination (never through a link) the
// first time a file goes into it; a later file takes the open folder again
// after one check that the very same folder still stands at its path below
// the destination, and otherwise (removed, renamed, replaced) the folder is
// made and entered afresh.  At most kMaxHeld folders are kept open by the
// run, the least recently used let go first (a file still waiting for its
// name keeps its own folder open).
class OutputFolders {
 public:
  static constexpr size_t kMaxHeld = 16;
  // dest: the opened destination folder (borrowed), dest_path its path as given.
  OutputFolders(const platform::UniqueFd& dest, std::string dest_path)
      : dest_(dest), dest_path_(std::move(dest_path)) {}

  // The folder of loc, made when missing.  Fails with loc's safe name and
  // the reason, naming the folder.
  Expected<std::shared_ptr<OutputDir>, PlacementError> enter(const OutputLocation& loc);
  // Whether the folder still stands at its path below the destination.
  bool still_in_place(const OutputDir& dir) const { return still_in_place(dest_, dir); }
  // The same below the destination dest (for any thread: it reads nothing of the folders held).
  static bool still_in_place(const platform::UniqueFd& dest, const OutputDir& dir);
  // After a file in dir failed: the levels this run made for it that are
  // empty now are removed again (innermost first), so that a failed file
  // leaves no folder behind.
  void remove_if_empty(const std::shared_ptr<OutputDir>& dir);

  const std::string& dest_path() const { return dest_path_; }

 private:
  struct Held {
    std::shared_ptr<OutputDir> dir;
    uint64_t last_use = 0;
  };
  Expected<std::shared_ptr<OutputDir>, PlacementError> walk(const OutputLocation& loc) const;
  // Removes dir's made levels while they are empty, innermost first.
  void remove_made(OutputDir& dir) const;

  const platform::UniqueFd& dest_;
  std::string dest_path_;
  std::vector<Held> held_;
  uint64_t uses_ = 0;
};

// The numbers already used for a name in a folder during the run, so that
// the next file of the same name starts its search past them: a run of ten
// thousand files of one name costs one try each, not ten thousand.  Bounded:
// the disk, not this, decides what is free.
class NameNumbers {
 public:
  static constexpr size_t kMaxKept = 4096;
  uint64_t first_to_try(const std::string& folder, const std::string& name) const;
  void used(const std::string& folder, const std::string& name, uint64_t n);

 private:
  std::unordered_map<std::string, uint64_t> last_;
};

// Gives the written file `temp` of dir its name: `name`, else the first
// free "name (n)".  Gives the name taken.
IoResult<std::string> name_written_file(OutputDir& dir, const std::string& temp, const std::string& name,
                                        NameNumbers& numbers);

}  // namespace kd
