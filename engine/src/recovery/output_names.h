// Where a recovered file goes below the destination folder, and under which
// name: category folders for carved files, the recorded folders for the
// rest, every name made safe for Windows-style file systems, capped at 255
// bytes.  (A name taken in its folder gets a number when the file is given
// its name: output_placement.h.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

}  // namespace kd
