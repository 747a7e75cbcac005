// File operations that survive a power cut: folders synced after a new
// entry, whole files written to a temporary name, flushed and renamed.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/engine_error.h"

namespace kd::forensics {

// Flushes a folder's entries to disk.
IoResult<void> sync_folder(const std::filesystem::path& dir);
// Flushes the folder that holds path (the working folder for a bare name).
IoResult<void> sync_parent_folder(const std::filesystem::path& path);

// Creates dir and every missing parent; each folder made is flushed into its
// parent.  An existing folder is fine; an existing non-folder is an error.
IoResult<void> create_folders_durably(const std::filesystem::path& dir);

// Replaces path with data: written to a new temporary file beside it,
// flushed, renamed over path, and the folder flushed.  On failure path is
// unchanged and the temporary file is removed.
IoResult<void> write_file_atomically(const std::filesystem::path& path, std::string_view data);

}  // namespace kd::forensics
