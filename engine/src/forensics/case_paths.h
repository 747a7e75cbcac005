// Names inside a case folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kd::forensics {

// The case number with every character other than an ASCII letter, digit or
// "-" replaced by one "_" (a multi-byte character by one "_"); "case" when empty.
std::string case_folder_name(std::string_view case_number);

// The text form of a path in records and audit details: its bytes, with any
// invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// "{folder}_{ms}.img"
std::string image_file_name(std::string_view folder_name, uint64_t unix_ms);

// The image's manifest: the image path followed by ".manifest.json".
std::filesystem::path manifest_path_for(const std::filesystem::path& image_path);

inline constexpr const char* kAuditLogName = "audit.log";
inline constexpr const char* kReportName = "report.html";

}  // namespace kd::forensics
