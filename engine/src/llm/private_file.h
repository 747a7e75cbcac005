// Files of the per-user application folder: written whole or not at all,
// readable by their owner only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace kd::llm {

// Writes `bytes` to a new temporary file beside `path` (mode 0600), flushes it
// to stable storage and renames it over `path`, so a reader sees either the
// old or the new content.  The error is the system's text for the failed step.
Expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or nothing when it cannot be read or is larger than `limit`.
std::optional<std::string> read_small_file(const std::filesystem::path& path, size_t limit);

}  // namespace kd::llm
