// One recovery run over a list of files, the same for every file system:
// for each file in order, the cancel check, the check that the destination
// is still where the user chose it, the output folder, a new file under a
// temporary name, the copy (by the file system's reader); files written are
// flushed in batches and only then given their names (a unique safe name),
// checked and repaired and reported (FileDone or FileFailed, then Progress,
// in request order); then the deferred write-ahead-log pass over the
// recovered SQLite files and one Finished event.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/expected.h"
#include "common/engine_error.h"
#include "found/file_system.h"
#include "platform/file_io.h"
#include "recovery/recover_request.h"
#include "recovery/request_source.h"

namespace kd {

// The output file a copy writes into; counts the bytes written.  Every
// kWritebackStep bytes it asks the kernel to start writing them back (no
// wait), so that the disk writes while the copy reads on and the flush
// before the file gets its name has little left to do.  A failed write
// names the file (path: where it is being written, for the text).
class OutputFile {
 public:
  static constexpr uint64_t kWritebackStep = 8 << 20;
  explicit OutputFile(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  IoResult<void> write(std::span<const uint8_t> bytes);
  uint64_t written() const { return written_; }

 private:
  int fd_;
  std::string path_;
  uint64_t written_ = 0;
  uint64_t writeback_from_ = 0;
};

// The bytes written, or the failure text the FileFailed event carries.
using CopyResult = Expected<uint64_t, std::string>;

// How the files of one volume are read back.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual CopyResult copy(const RecoverRequest& request, OutputFile& out) = 0;
  // The bytes of unreadable sectors (zero-filled) the reads handed out since
  // the last call; the count then starts again.
  virtual uint64_t take_unreadable_bytes() { return 0; }
  // True when a copy of this request reads up to the request's size and
  // stops short only at the end of the volume or of the file's chain (so
  // fewer bytes mean the file was cut short); false when the file's own
  // record gives its length.
  virtual bool copies_request_size(const RecoverRequest&) const { return true; }
  // Reading ahead (see ReadAheadPlan): the volume ranges a copy of the
  // request will read, guessed without reading the volume (Locations) or
  // from the file's metadata (Data), and the hint that asks the device to
  // start reading one.  None by default.
  using ReadAhead = FileSystem::ReadAhead;
  virtual void read_ahead_ranges(const RecoverRequest&, ReadAhead, std::vector<VolumeRange>&) {}
  virtual void read_ahead(const VolumeRange&) {}
  // How many files ahead the Data guesses are made (0: they give nothing).
  virtual size_t read_ahead_data_files() const { return 0; }
};

// Runs the loop and gives the number of files recovered.  dest is the
// opened destination folder, dest_path its path as the user gave it.  The
// deferred pass writes its notes to `diagnostics` as "[recover] {path}: {note}".
//
// A file is written as "{name}.partial" in its folder and renamed to its
// name (never over anything) only after a flush has put its bytes on the
// disk; FileDone is sent then.  A file that fails leaves nothing behind,
// not even the folders made for it; one with unreadable sectors is kept,
// zero-filled there, as "{stem} (incomplete){ext}" and reported failed.
// Before each file and before the files written get their names, the
// destination must still be the folder opened at its path (not unmounted,
// moved or removed) and writable: otherwise the files written and not yet
// named are reported failed, the run stops, and it ends with Finished and
// the failure's text instead of the count.  A recovered file gets the times
// the request carries (not a carved one).  A SQLite database's FileDone
// waits for the log pass, which it reports.  flush holds the calls that put
// files on the disk (tests give failing ones); a failing flush fails the
// files it was for, and the run's answer.
// How written files are put on the disk: one file's data and size, or a
// whole file system's (a batch of many files, and the names at the end).
struct FlushCalls {
  int (*file)(int fd) = ::fdatasync;
  int (*file_system)(int fd) = ::syncfs;
};

Expected<uint32_t, std::string> run_recovery(EventSink& sink, const std::string& dest_path,
                                             const platform::UniqueFd& dest, RecoverRequestSource& files,
                                             const CancelFlag& cancel, FileReader& reader, std::ostream& diagnostics,
                                             FlushCalls flush = {});
Expected<uint32_t, std::string> run_recovery(EventSink& sink, const std::string& dest_path,
                                             const platform::UniqueFd& dest, const std::vector<RecoverRequest>& files,
                                             const CancelFlag& cancel, FileReader& reader, std::ostream& diagnostics,
                                             FlushCalls flush = {});

}  // namespace kd
