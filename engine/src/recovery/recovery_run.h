// One recovery run over a list of files, the same for every file system:
// for each file in order, the cancel check, the output folder and a unique
// safe name, the new file, the copy (by the file system's reader), the
// check-and-repair step and the FileDone or FileFailed and Progress events;
// then the deferred write-ahead-log pass over the recovered SQLite files and
// one Finished event.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/expected.h"
#include "disk/engine_error.h"
#include "outfile/unique_fd.h"
#include "recovery/recover_request.h"

namespace kd {

// The output file a copy writes into; counts the bytes written.
class OutputFile {
 public:
  explicit OutputFile(int fd) : fd_(fd) {}
  IoResult<void> write(std::span<const uint8_t> bytes);
  uint64_t written() const { return written_; }

 private:
  int fd_;
  uint64_t written_ = 0;
};

// The bytes written, or the failure text the FileFailed event carries.
using CopyResult = Expected<uint64_t, std::string>;

// How the files of one volume are read back.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual CopyResult copy(const RecoverRequest& request, OutputFile& out) = 0;
};

// Runs the loop and gives the number of files recovered.  dest is the
// opened destination folder, dest_path its path as the user gave it.  The
// deferred pass writes its notes to `diagnostics` as "[recover] {path}: {note}".
uint32_t run_recovery(EventSink& sink, const std::string& dest_path, const outfile::UniqueFd& dest,
                      const std::vector<RecoverRequest>& files, const CancelFlag& cancel, FileReader& reader,
                      std::ostream& diagnostics);

}  // namespace kd
