// Reading an image manifest file back: its bytes (a regular file of a
// bounded size, UTF-8) as one ImageManifest.
#pragma once

#include <filesystem>
#include <string>

#include "common/expected.h"
#include "forensics/records.h"

namespace kd::forensics {

// The manifest at p, or the text of the first failure (the I/O error's
// display text, or the reader's "{fault} at line {n} column {n}").
Result<ImageManifest> read_manifest_file(const std::filesystem::path& p);

}  // namespace kd::forensics
