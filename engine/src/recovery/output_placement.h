// Creating a recovered file's folder and the file itself below the
// destination: folders are entered one level at a time without following a
// symbolic link, the name is unique in its folder for the run and not yet on
// disk, and the file is created new (an existing entry is never opened).
#pragma once

#include <string>

#include "common/expected.h"
#include "platform/file_io.h"
#include "recovery/output_names.h"

namespace kd {

// How many names are tried for one file before it fails.
inline constexpr unsigned kMaxNameAttempts = 10'000;

struct PlacedFile {
  platform::UniqueFd dir;   // the output folder
  platform::UniqueFd file;  // the new file, open for writing
  std::string name;        // its name in the folder
  std::string shown_name;  // the relative folder and the name, joined with "/"
  std::string full_path;   // the destination path, the relative folder and the name
};

struct PlacementError {
  std::string name;   // the name for the FileFailed event
  std::string error;  // the failure text
};

// dest: the opened destination folder, dest_path its path as given.
Expected<PlacedFile, PlacementError> place_output_file(const platform::UniqueFd& dest, const std::string& dest_path,
                                                       UsedNameRegistry& registry, const OutputLocation& loc);

}  // namespace kd
