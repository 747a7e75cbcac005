// Writing recovered files under a destination folder safely: every folder
// below the destination is entered one level at a time without following a
// symbolic link, files are only ever created new, and a rewrite goes to a new
// temporary file in the same folder that is flushed and then renamed over the
// target, so a failure at any point leaves the file as it was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.h"
#include "platform/file_io.h"

namespace kd::outfile {

using platform::UniqueFd;

// A folder a call made, known by its path and its identity.
struct MadeFolder {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Creates the folder the user chose, with all missing parents, and opens it.
// Links inside this path are the user's own and are followed.  made, when
// given, receives the folders this call made (outermost first), for
// remove_made_folders.
IoResult<UniqueFd> create_destination_dir(const std::string& path, std::vector<MadeFolder>* made = nullptr);

// Removes the folders create_destination_dir made, innermost first, as long
// as each is empty and still the one made at its path (one that holds
// anything, or another folder now there, ends it).
void remove_made_folders(const std::vector<MadeFolder>& made);

// Opens an existing folder by path (links in the path are followed).
IoResult<UniqueFd> open_dir(const std::string& path);

// Creates the folder `name` inside dirfd when it is missing and opens it; a
// symbolic link (or anything but a folder) under that name is refused.
// `name` must be one path component: not empty, no "/", not "." or "..".
// made, when given, tells whether this call made the folder.
IoResult<UniqueFd> make_subdir_at(int dirfd, std::string_view name, bool* made = nullptr);

// Removes the folder `name` of dirfd when it is empty (never a link); true
// when it was removed.
bool remove_empty_subdir_at(int dirfd, std::string_view name);

// Opens the existing folder `name` inside dirfd, refusing a symbolic link.
IoResult<UniqueFd> open_subdir_at(int dirfd, std::string_view name);

// Creates a new empty file for writing.  An existing entry of that name (a
// file, a folder, a link, even a dangling one) fails with EEXIST and is left
// alone; the file is never opened through a link.
IoResult<UniqueFd> create_new_file_at(int dirfd, std::string_view name);

// True when the folder holds an entry of that name of any kind.
bool entry_exists_at(int dirfd, std::string_view name);

// Writes every byte, repeating short writes.
IoResult<void> write_all(int fd, std::span<const uint8_t> bytes);

// Reads a whole regular file of the folder (not through a link); a file
// larger than max_bytes fails with kind InvalidInput "file too large".
IoResult<std::vector<uint8_t>> read_file_at(int dirfd, std::string_view name, uint64_t max_bytes);

struct ReplaceResult {
  // The name under which the old content was kept, when asked to keep it.
  std::optional<std::string> kept_name;
};

// Replaces the whole content of `name` in dirfd with `bytes`: a new
// temporary file in the same folder is written, flushed and renamed over the
// name, then the folder is flushed.  With keep_old the content as it was is
// first kept beside the file under a new name "{stem} (as recovered){ext}"
// (a hard link where the file system has them, else a flushed copy).  On any
// failure the file keeps its old content, and the temporary file and the kept
// copy are removed.
IoResult<ReplaceResult> replace_file_at(int dirfd, std::string_view name,
                                        std::span<const uint8_t> bytes, bool keep_old);

// The name under which replace_file_at keeps the old content on try n (1, 2, ...).
std::string kept_copy_name(std::string_view name, unsigned attempt);

// Renames `from` to `to` in the same folder without ever replacing an
// existing entry: an entry named `to` fails with EEXIST and is left alone.
IoResult<void> rename_no_replace_at(int dirfd, std::string_view from, std::string_view to);

// The temporary name a file is written under until it is complete and
// flushed, on try n (1, 2, ...): "{name}.partial", then "{name}.partial-{n}".
std::string partial_file_name(std::string_view name, unsigned attempt);

struct PartialFile {
  UniqueFd fd;       // open for writing
  std::string name;  // its temporary name in the folder
};
// Creates a new file under the first free partial_file_name of `name`.
IoResult<PartialFile> create_partial_file_at(int dirfd, std::string_view name);

// Flushes a file of the folder to the disk (its data and size), by name.
IoResult<void> flush_file_at(int dirfd, std::string_view name);

// Renames `from` to the first free name of a series without replacing
// anything: name_for(n) for n = first, first + 1, ... up to last.  Gives the
// name taken and its n; a name taken ends in EEXIST only after the last.
struct FreeName {
  std::string name;
  uint64_t n = 0;
};
IoResult<FreeName> rename_to_free_name_at(int dirfd, std::string_view from,
                                          const std::function<std::string(uint64_t)>& name_for, uint64_t first,
                                          uint64_t last);

// The name a file with unreadable parts is kept under, on try n (1, 2, ...):
// "{stem} (incomplete){ext}", then "{stem} (incomplete {n}){ext}".
std::string incomplete_file_name(std::string_view name, unsigned attempt);

// Renames `from` to the first free incomplete_file_name of `name`; gives that name.
IoResult<std::string> rename_to_incomplete_at(int dirfd, std::string_view from, std::string_view name);

// The refusal text for a destination path that is not absolute (it would be
// taken against the program's working folder), or nothing for an absolute one.
std::optional<std::string> relative_destination_refusal(std::string_view path);

// Whether a destination folder opened as dirfd is still the folder at its
// path (not unmounted, moved, removed or replaced): the reason when it is
// not, "the destination folder \"{path}\" is gone (unmounted, moved or
// removed)".
std::optional<std::string> destination_gone(int dirfd, const std::string& path);

// The same, and writable: else "the destination folder \"{path}\" is not
// writable".
std::optional<std::string> destination_unusable(int dirfd, const std::string& path);

// Whether a folder opened as dirfd has been removed since.
bool folder_removed(int dirfd);

// A failure on the destination's side as the user reads it, naming where:
// "{path}: {the system's message}" (no error number), or "{path}: {text}".
std::string path_failure_text(std::string_view path, const IoError& e);

// Splits a path into its folder ("." when it has none) and last component.
void split_path(const std::string& path, std::string& folder, std::string& leaf);

}  // namespace kd::outfile
