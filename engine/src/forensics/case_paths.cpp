/*
 * Computes the names and paths used for a case's files as plain text work, without touching the
 * disk.
 */
#include "forensics/case_paths.h"

#include "common/utf.h"

namespace kd::forensics {

std::string case_folder_name(std::string_view case_number) {
  if (case_number.empty()) return "case";
  std::string out;
  // "7/é" becomes "7__": the slash gives one "_", the first byte of "é" another, its second byte
  // none. A stray continuation byte in front still gives "_", so the name is never empty.
  for (size_t i = 0; i < case_number.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(case_number[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80 || i == 0) {
      // One "_" per character: continuation bytes of a UTF-8 sequence add none.
      out += '_';
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) { return sanitize_utf8(p.native()); }

std::string image_file_name(std::string_view folder_name, uint64_t unix_ms) {
  return std::string(folder_name) + "_" + std::to_string(unix_ms) + ".img";
}

std::filesystem::path manifest_path_for(const std::filesystem::path& image_path) {
  std::filesystem::path p = image_path;
  // += extends the file name; /= would add a folder level.
  p += ".manifest.json";
  return p;
}

}  // namespace kd::forensics
