/*
 * Maps a file name to the repair family that handles it. A name passes through name_extension,
 * whose result is looked up without case in a fixed table; a miss at either stage gives nullopt.
 * No state is kept between calls.
 */
#include "repair/repair_kind.h"

#include <array>
#include <string>

namespace kd {

std::string_view repair_kind_name(RepairKind k) {
  switch (k) {
    case RepairKind::Zip: return "zip";
    case RepairKind::Pdf: return "pdf";
    case RepairKind::Sqlite: return "sqlite";
    case RepairKind::Jpeg: return "jpeg";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "zip";
}

std::optional<RepairKind> repair_kind_for_extension(std::string_view extension) {
  struct Row {
    std::string_view ext;
    RepairKind kind;
  };
  static constexpr std::array<Row, 13> kTable{{
      {"zip", RepairKind::Zip},     {"odt", RepairKind::Zip},     {"ods", RepairKind::Zip},
      {"odp", RepairKind::Zip},     {"docx", RepairKind::Zip},    {"xlsx", RepairKind::Zip},
      {"pptx", RepairKind::Zip},    {"pdf", RepairKind::Pdf},     {"sqlite", RepairKind::Sqlite},
      {"sqlite3", RepairKind::Sqlite}, {"db", RepairKind::Sqlite}, {"jpg", RepairKind::Jpeg},
      {"jpeg", RepairKind::Jpeg},
  }};
  // The longest key, "sqlite3", has 7 characters, so this limit loses no match and keeps the
  // lowercase copy short.
  if (extension.empty() || extension.size() > 8) return std::nullopt;
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Row& r : kTable) {
    if (r.ext == lower) return r.kind;
  }
  return std::nullopt;
}

std::optional<std::string_view> name_extension(std::string_view name) {
  // The last component of the name read as a path (either separator).
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const size_t sep = name.find_last_of("/\\");
  std::string_view leaf = sep == std::string_view::npos ? name : name.substr(sep + 1);
  if (leaf.empty() || leaf == "..") return std::nullopt;
  const size_t dot = leaf.rfind('.');
  // The last dot decides: "a.tar.zip" gives "zip". "a." gives an empty extension rather than none,
  // which the table lookup then turns away.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return leaf.substr(dot + 1);
}

std::optional<RepairKind> repair_kind_for_name(std::string_view name) {
  const auto ext = name_extension(name);
  if (!ext) return std::nullopt;
  return repair_kind_for_extension(*ext);
}

}  // namespace kd
