// The page's files, built into the executable as a table.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kd::shell {

struct PageFile {
  std::string_view path;          // "/index.html", "/assets/index-abc.js", ...
  std::string_view content_type;  // "text/html; charset=utf-8", ...
  std::span<const unsigned char> bytes;
};

std::span<const PageFile> page_files();
// The file at an absolute path ("/" means "/index.html"); nullptr when none.
const PageFile* find_page_file(std::string_view path);

}  // namespace kd::shell
