// The quick scan of an NTFS volume: the MFT pass lists every deleted file
// and folder whose record survives (a record that lost its name takes the
// name a directory index still holds for it), then hands over to the later
// phase (the directory-index pass).  The scan driver carves after it and
// ends the scan, as for every file system.
//
// NtfsFileSystem (ntfs_scan/ntfs_file_system.h) recognises NTFS with
// ntfs::open_ntfs_volume(reader) (its error text is the reason a volume is
// not NTFS) and its scan passes call run_ntfs_scan_passes with the same
// reader, the source's TRIM flag and the later phase.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/expected.h"
#include "common/byte_reader.h"
#include "ntfs/volume.h"
#include "ntfs_scan/index_read_ahead.h"
#include "ntfs_scan/scan_context.h"
#include "found/file_system.h"
#include "found/path_bound.h"
#include "found/scan_entry.h"

namespace kd {

// Records that lost their own name (a $FILE_NAME kept in an extension record
// that was cleared, say) and the entries of the MFT pass that wait for them:
// the nameless record itself, or a file below it.  A directory index that
// still lists such a record gives it the index entry's name and parent.
struct NtfsNamelessRecords {
  struct Held {
    ScanEntry entry;      // path (and, for a nameless record, name) still to come
    uint64_t parent = 0;  // of a named entry
    bool named = false;
  };
  struct IndexName {
    std::string name;
    uint64_t parent = 0;
    bool same_sequence = false;  // the index entry's sequence number is the record's
    bool dos = false;            // a DOS (8.3) name
    bool stale = false;          // left behind the live entries of a deleted folder's index
    uint64_t created = 0, modified = 0;  // NTFS times of the index key
  };
  std::vector<Held> held;
  // Record number to the best index name found for it so far.
  std::unordered_map<uint64_t, std::optional<IndexName>> wanted;

  // An index entry naming `reference` (record number and sequence): kept
  // when the record is wanted and the name is better than the one kept: the
  // same sequence number first, then a live entry before a stale one (left
  // behind in a deleted folder's index), then a long name before a DOS one,
  // then the first met.
  void offer(uint64_t reference, uint16_t record_sequence, std::string_view name, uint8_t name_space,
             uint64_t parent, uint64_t created, uint64_t modified, bool stale = false);
};

// The shared state of one NTFS scan, handed to every phase.
struct NtfsScanRun {
  EventSink& sink;
  const ntfs::NtfsVolume& volume;
  const ByteReader& stream;
  NtfsScanContext& context;
  const CancelFlag& cancel;
  bool trim_enabled = false;
  ScanBatch batch;                                // one pending batch for all phases
  PathBound path_bound;                           // of every entry of the scan
  std::chrono::steady_clock::time_point start;    // just before Started "mft"
  uint64_t total_bytes = 0;                       // of the "mft" and "directory_index" phases
  uint64_t mft_files = 0;                         // files (not folders) sent by the MFT pass
  uint64_t index_entries = 0;                     // entries sent by the directory-index phase
  uint64_t unreadable_records = 0;                // MFT records passed over because their block failed to read
  NtfsNamelessRecords nameless;
  bool include_existing = false;                  // also list files in use (a lost volume)
  // The directories' index blocks, read ahead from the MFT pass on (on a
  // device only); dropped after the directory-index phase.
  std::unique_ptr<IndexReadAhead> index_ahead{};
  bool wants_index_pass = false;                  // a directory-index phase follows the MFT pass

  // Every entry of the scan goes through here: TRIM penalty, the path
  // bound, then batching.
  void push_entry(ScanEntry e);
  bool cancelled() const { return is_cancelled(cancel); }
};

// The phases after the MFT pass.  Each sends its own Started, entries (via
// run.push_entry) and Progress, and sets its count in run; none is fatal.
// An empty function skips the phase.
struct NtfsScanPhases {
  std::function<void(NtfsScanRun&)> directory_index;  // runs unless cancelled
  // A deep scan follows: the files whose stream is one run are kept in the
  // result's listed.
  bool keep_listed = false;
};

// Runs the NTFS scan's passes and sends their events: Started "mft",
// batches and Progress, the later phases and the last batch (also after a
// cancel); the files they reported and the unreadable records are the
// result, for the scan driver's carve and Finished.  The MFT is read once,
// in large sequential reads; the records of a block that cannot be read
// are passed over and counted.  A failure to open the scan ("failed to open
// MFT: {display text}") is sent as Error and given back as the same text;
// nothing else is sent, but for Started when it is the bitmap's data that
// cannot be read.  Entries (and, through the result, carved ones) take the
// TRIM penalty when trim_enabled.  With include_existing the MFT pass also
// lists the files and folders in use (the file system's own records left
// out), not deleted and with the score of an intact file.
Expected<ScanPassesResult, std::string> run_ntfs_scan_passes(EventSink& sink, const ntfs::NtfsVolume& volume,
                                                             const ByteReader& stream, const CancelFlag& cancel,
                                                             bool trim_enabled, const NtfsScanPhases& phases = {},
                                                             bool include_existing = false);

// Unix seconds of an NTFS time (100 ns since 1601-01-01 UTC), rounded down.
int64_t ntfs_time_to_unix(uint64_t t);

// The folder path of a record from its name and parent, "\" + components
// joined with "\" (at most 64 folders; "<unknown>" where a parent cannot be
// named), through the record table the MFT pass filled (else the context's
// name cache, reading the records).
std::string build_ntfs_path(NtfsScanContext& ctx, const ByteReader& stream, const std::string& name, uint64_t parent);

}  // namespace kd
