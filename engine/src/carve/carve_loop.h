// The deep scan: reads a range of a volume from start to end, finds every
// carver's signature, turns accepted candidates into Carved or
// CarvedFragmented entries, and reports progress as "scan-event" records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "carve/carve_reads.h"
#include "carve/carve_record.h"
#include "carve/jpeg_carve.h"
#include "found/carve_layout.h"
#include "found/listed_extents.h"
#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/engine_error.h"
#include "common/byte_reader.h"
#include "found/scan_entry.h"

namespace kd {

struct CarvePassResult {
  uint64_t carved = 0;           // entries handed to the push that it counted as found
  bool cancelled = false;
  std::optional<IoError> error;  // the read failure that ended the pass
  uint64_t unreadable_bytes = 0;  // read round as zeros, each byte counted once
};

// How the carving pass shares its work: workers (0: one per core; at most
// 8 whatever the cores, so that the pass's memory stays bounded) carve
// windows of the range (0: sized from the range) at the same time.  The
// entries and events do not depend on any of these.
struct CarveWorkers {
  unsigned workers = 0;
  uint64_t window = 0;
  // Bytes each worker's read-ahead may hold before it must wait its turn
  // for a large window (0: 6 MiB).
  uint64_t buffer_share = 0;
  // Every ZIP and PDF window decided from its bytes held whole, as the
  // loop did before it decided them from the end markers read on (the same
  // entries, with more memory: a reference for tests).
  bool hold_windows = false;
  // The pass ends at the first read error instead of reading round it, with
  // what it carved before (a reference for tests of a pass that fails).
  bool stop_at_read_error = false;
};

// The number of workers a pass takes when its CarveWorkers leave it open
// (0, the default: one per core); for benchmarks.
void set_default_carve_workers(unsigned workers);

// The carving pass over [0, total) of reader: every carved entry goes to push
// (on the calling thread, in order), which gives whether it is a file found
// (false: one listed already); a Progress event follows each chunk of
// at most 4 MiB, with entries_found = found_before + carved so far and the
// speed counted from phase_start.  It sends no Started, no last batch and no
// Finished (the caller's).  The layout gives the cluster size of the
// two-fragment search and the ranges where no carve starts.  The workers read
// reader at the same time (it must be safe for that, as every ByteReader is);
// a cancel stops them all.  observe, when given, sees every
// run of bytes any worker reads (see ReadObserver), some of them more than
// once; it changes nothing the pass finds.  The pass reads round unreadable
// sectors (ByteReader::read_salvaging_at): a failed block is read again
// sector by sector, and what stays unreadable is carved as zeros and
// counted.
CarvePassResult carve_pass(EventSink& sink, const ByteReader& reader, uint64_t total,
                           const CancelFlag& cancel, uint64_t found_before,
                           std::chrono::steady_clock::time_point phase_start,
                           const std::function<bool(ScanEntry)>& push,
                           const CarveLayout& layout = {}, const CarveWorkers& workers = {},
                           const ReadObserver& observe = {});

// What the scan's file system adds to the deep-scan phase: observe is given
// to the carving pass; carved_entry changes every carved entry before it is
// sent; after_pass runs once the pass has ended (also when it failed, was
// cancelled or did not run), after its last batch and before Finished, and
// gives the number of files it reported; unreadable_records goes with
// Finished.  listed (sealed) holds the files the passes listed in one run
// on the volume: a carve in one piece that starts where one of them does,
// with its length, is that file, and is sent as FoundBySignature naming it
// instead of as an entry of its own (nor counted again).  listed_after_pass,
// called after after_pass, gives the same for the files after_pass
// reported: a carve sent before that is one of them is named in a
// FoundBySignature beside the file ("carved"), and no longer counted.
struct DeepScanHooks {
  ReadObserver observe;
  std::function<void(ScanEntry&)> carved_entry;
  std::function<uint64_t()> after_pass;
  uint64_t unreadable_records = 0;
  const ListedExtents* listed = nullptr;
  std::function<ListedExtents()> listed_after_pass;
};

// The deep-scan phase of a scan, and the end of that scan: when deep_scan is
// set and the flag clear, sends Started "deep_scan", carves, and sends the
// last batch; runs the hooks' after_pass; always ends with Finished
// (entries_found = found_before + every carved entry sent + the files
// after_pass reported, elapsed since scan_start; unreadable_bytes the bytes
// the carve read round).  A read failure that ends the carve writes
// "[scan_disk] deep scan failed (metadata results kept): {}" to standard
// error; it is never an error result.
void carve_range(EventSink& sink, const ByteReader& reader, uint64_t total, bool deep_scan,
                 const CancelFlag& cancel, uint64_t found_before,
                 std::chrono::steady_clock::time_point scan_start, const CarveLayout& layout = {},
                 const DeepScanHooks& hooks = {}, const CarveWorkers& workers = {});

// The carve the loop makes at start in a range of total bytes (the first
// carver in order that accepts), or nothing; with the layout the scan used,
// it finds the same pieces.
std::optional<CarvedExtent> carved_extent_at(const ByteReader& reader, uint64_t start, uint64_t total,
                                             const CarveLayout& layout = {});

// The display text for the standard-error line of a failed deep scan.
std::string deep_scan_error_text(const IoError& e);

}  // namespace kd
