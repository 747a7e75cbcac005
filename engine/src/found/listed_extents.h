// Where the files a file system's records list lie on the volume, for the
// files stored in one run whose first byte is known: the deep scan asks it
// whether a file its signature search found is one of them (the same first
// byte, the same length), so that each file is listed once.  24 bytes per
// file, in one vector sorted once the passes have ended.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kd {

enum class FileSource : uint8_t;  // found/scan_entry.h

// A listed file as the page names it: its source, record number and size.
struct ListedFileRef {
  FileSource source{};
  uint64_t record_number = 0;
  uint64_t size = 0;
  bool operator==(const ListedFileRef&) const = default;
};

class ListedExtents {
 public:
  // A file of `length` bytes (not 0) stored from byte `offset` of the volume
  // in one run.  Record numbers take at most 56 bits (every file system's
  // do); a larger one is not kept.
  void add(uint64_t offset, uint64_t length, FileSource source, uint64_t record_number);
  // Sorts the files; find needs it, add undoes it.
  void seal();
  // Appends the listed files that start at offset with that length (none,
  // one, or more when several records name the same bytes); finds nothing
  // before seal().
  void find(uint64_t offset, uint64_t length, std::vector<ListedFileRef>& out) const;
  // Calls f(offset, file) for every file, in the order of the offsets once sealed.
  void each(const std::function<void(uint64_t offset, const ListedFileRef& file)>& f) const;
  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }

 private:
  struct Record {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t source_and_record = 0;  // source in the top 8 bits
  };
  std::vector<Record> records_;
  bool sealed_ = true;
};

}  // namespace kd
