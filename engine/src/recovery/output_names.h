// Where a recovered file goes below the destination folder, and under which
// name: category folders for carved files, the recorded folders for the
// rest, every name made safe for Windows-style file systems, capped at 255
// bytes, and unique within its folder for one recovery run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kd {

// The safe form of one file or folder name: control characters and
// < > : " / \ | ? * become "_", trailing dots and blanks go, an empty result
// is "_recovered", a reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9 before the first dot) gets a "_" in front, and the result is cut to
// 255 bytes on a character boundary, keeping its extension.  Never empty,
// never "." or "..", never holds a separator.
std::string sanitize_file_name(std::string_view name);

// The category folder of a carved file by the extension of its safe name
// ("Images", "Videos", "Audio", "Documents", "Archives", "Code", "System",
// "Other").
std::string_view carved_category_folder(std::string_view safe_name);

struct OutputLocation {
  std::vector<std::string> folders;  // safe folder names below the destination, outermost first
  std::string name;                  // the safe file name
  // The folders joined with "/" (empty for the destination itself).
  std::string relative_folder() const;
};

// path: the recorded folder path of the request; name: the name it is
// recovered under; carved: the request is Carved or CarvedFragmented (whose
// path is ignored).  The result never leads outside the destination.
OutputLocation output_location(std::string_view path, std::string_view name, bool carved);

// The names handed out in one output folder during one run.
class FolderNames {
 public:
  bool contains(const std::string& name) const { return names_.count(name) != 0; }
  size_t size() const { return names_.size(); }

 private:
  friend std::string unique_file_name(FolderNames& names, std::string_view name);
  std::unordered_set<std::string> names_;
  // For each name asked for, the number its last "(n)" form used: the next
  // free number can only grow, so the search resumes there.
  std::unordered_map<std::string, uint64_t> last_number_;
};

// A name not yet handed out in the folder, which is then recorded: the name
// itself, else "{stem} ({n}){ext}" for n = 2, 3, ... (stem and extension
// split at the last "."), cut to 255 bytes keeping the number and extension.
std::string unique_file_name(FolderNames& names, std::string_view name);

// The key of an output folder in the registry: its full path lower-cased
// (Unicode simple case mapping), so folders that differ only in letter case
// share one set of names.
std::string folder_key(std::string_view full_output_folder);

class UsedNameRegistry {
 public:
  FolderNames& for_folder(const std::string& key) { return folders_[key]; }

 private:
  std::unordered_map<std::string, FolderNames> folders_;
};

}  // namespace kd
