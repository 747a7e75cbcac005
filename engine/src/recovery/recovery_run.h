// One recovery run over a list of files, the same for every file system:
// for each file in order, the cancel check, the output folder and a unique
// safe name, the new file, the copy (by the file system's reader), the
// check-and-repair step and the FileDone or FileFailed and Progress events;
// then the deferred write-ahead-log pass over the recovered SQLite files and
// one Finished event.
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

namespace kd {

// The output file a copy writes into; counts the bytes written.  Every
// kWritebackStep bytes it asks the kernel to start writing them back (no
// wait), so that the disk writes while the copy reads on and the flush
// before Finished has little left to do.
class OutputFile {
 public:
  static constexpr uint64_t kWritebackStep = 8 << 20;
  explicit OutputFile(int fd) : fd_(fd) {}
  IoResult<void> write(std::span<const uint8_t> bytes);
  uint64_t written() const { return written_; }

 private:
  int fd_;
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
// A file that fails leaves nothing under its name; one with unreadable
// sectors is kept, zero-filled there, as "{stem} (incomplete){ext}" and
// reported failed.  The run stops after a failure that finds the destination
// folder gone or no longer writable.  A recovered file gets the times the
// request carries (not a carved one).  A SQLite database's FileDone waits
// for the log pass, which it reports.  Every file reported done is flushed to
// its file system before Finished is sent; when that flush fails the run
// still ends with Finished but gives the failure's text, not the count: the
// files reported done may not all be on the disk.  flush_file_system is the
// flush (tests give a failing one).
Expected<uint32_t, std::string> run_recovery(EventSink& sink, const std::string& dest_path,
                                             const platform::UniqueFd& dest, const std::vector<RecoverRequest>& files,
                                             const CancelFlag& cancel, FileReader& reader, std::ostream& diagnostics,
                                             int (*flush_file_system)(int fd) = ::syncfs);

}  // namespace kd
