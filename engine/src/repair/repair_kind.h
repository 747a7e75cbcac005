// The repair family of a recovered file, chosen from its name's extension
// alone (the content is never sniffed for this choice).
#pragma once

#include <optional>
#include <string_view>

namespace kd {

enum class RepairKind : uint8_t { Zip, Pdf, Sqlite, Jpeg };

// "zip", "pdf", "sqlite", "jpeg".
std::string_view repair_kind_name(RepairKind k);

// ASCII letters compared without case: zip odt ods odp docx xlsx pptx → Zip;
// pdf → Pdf; sqlite sqlite3 db → Sqlite; jpg jpeg → Jpeg; else none.
std::optional<RepairKind> repair_kind_for_extension(std::string_view extension);

// The extension of a name read as a path: the text after the last "." of its
// last component.  A component without ".", one whose only "." is its first
// character (".profile"), and ".." have none.
std::optional<std::string_view> name_extension(std::string_view name);

// repair_kind_for_extension of name_extension(name).
std::optional<RepairKind> repair_kind_for_name(std::string_view name);

}  // namespace kd
