/*
 * Finds a built-in page file by exact path, taking an empty one as the index.
 */
#include "page/page_files.h"

namespace kd::shell {

const PageFile* find_page_file(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const PageFile& f : page_files()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace kd::shell
