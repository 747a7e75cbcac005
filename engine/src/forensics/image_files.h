// The file operations of an acquisition, behind one interface so that tests
// can put a full disk or a failing flush under a real run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/engine_error.h"
#include "forensics/image_read_back.h"

namespace kd::forensics {

// One image file being written.
class ImageWriter {
 public:
  virtual ~ImageWriter() = default;
  // Writes all of data at the end of the file.
  virtual IoResult<void> write(std::span<const uint8_t> data) = 0;
  // Flushes the file's data to the disk and lets its cached pages go, so a
  // later read comes from the disk.
  virtual IoResult<void> flush() = 0;
  virtual IoResult<void> close() = 0;
};

class ImageFiles {
 public:
  virtual ~ImageFiles() = default;
  // Creates dir and its missing parents, each flushed into its parent.
  virtual IoResult<void> create_folders(const std::filesystem::path& dir) = 0;
  // Creates a new file for writing; an existing file of that name is an
  // error and stays untouched.  The folder is flushed.
  virtual IoResult<std::unique_ptr<ImageWriter>> create_new(const std::filesystem::path& path) = 0;
  // Length and SHA-256 of the file as stored on the disk.
  virtual IoResult<ReadBack> read_back(const std::filesystem::path& path) = 0;
  // Reads back the image that create_new has just made at path while it is
  // written (see ImageFollower).  By default nothing is read before
  // finish(), which is read_back(path).
  virtual std::unique_ptr<ImageFollower> follow(const std::filesystem::path& path);
  // Replaces path with data atomically and durably.
  virtual IoResult<void> replace_file(const std::filesystem::path& path, std::string_view data) = 0;
};

// The real file system.
ImageFiles& system_image_files();

}  // namespace kd::forensics
