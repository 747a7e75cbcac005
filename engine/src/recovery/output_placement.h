// Creating a recovered file's folder and the file itself below the
// destination: folders are entered one level at a time without following a
// symbolic link, the name is unique in its folder for the run and not yet on
// disk, and the file is created new (an existing entry is never opened).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/expected.h"
#include "platform/file_io.h"
#include "recovery/output_names.h"

namespace kd {

// How many names are tried for one file before it fails.
inline constexpr unsigned kMaxNameAttempts = 10'000;

struct PlacedFile {
  int dir = -1;             // the output folder (held by the run's OutputFolders, or by owned_dir)
  dev_t dir_device = 0;     // the file system it lies on
  platform::UniqueFd file;  // the new file, open for writing
  std::string name;         // its name in the folder
  std::string shown_name;   // the relative folder and the name, joined with "/"
  std::string full_path;    // the destination path, the relative folder and the name
  platform::UniqueFd owned_dir;  // set when the file was placed without a run's OutputFolders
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
// made and entered afresh.  So every file costs one look-up instead of a
// creation and an opening per level.  At most kMaxHeld folders are kept
// open, the least recently used closed first.
class OutputFolders {
 public:
  static constexpr size_t kMaxHeld = 16;
  // dest: the opened destination folder (borrowed), dest_path its path as given.
  OutputFolders(const platform::UniqueFd& dest, std::string dest_path)
      : dest_(dest), dest_path_(std::move(dest_path)) {}

  struct Folder {
    int fd = -1;                  // valid until the next enter()
    dev_t device = 0;
    FolderNames* names = nullptr;  // the run's names in this folder
    std::string folder_path;      // the destination path joined with the relative folder
  };
  // The folder of loc, made when missing.  Fails with loc's safe name and
  // the reason.
  Expected<Folder, PlacementError> enter(const OutputLocation& loc, UsedNameRegistry& registry);

  const std::string& dest_path() const { return dest_path_; }

 private:
  struct Held {
    std::string rel;  // the relative folder
    platform::UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    FolderNames* names = nullptr;
    std::string folder_path;
    uint64_t last_use = 0;
  };
  Expected<platform::UniqueFd, PlacementError> walk(const OutputLocation& loc) const;

  const platform::UniqueFd& dest_;
  std::string dest_path_;
  std::vector<Held> held_;
  uint64_t uses_ = 0;
};

// Places one file of a run: its folder from `folders`, a unique name.
Expected<PlacedFile, PlacementError> place_output_file(OutputFolders& folders, UsedNameRegistry& registry,
                                                       const OutputLocation& loc);

// The same for a single file: dest is the opened destination folder,
// dest_path its path as given; the file's folder is held by the result.
Expected<PlacedFile, PlacementError> place_output_file(const platform::UniqueFd& dest, const std::string& dest_path,
                                                       UsedNameRegistry& registry, const OutputLocation& loc);

}  // namespace kd
