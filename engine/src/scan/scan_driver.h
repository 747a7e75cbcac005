// The single entry point of a scan: recognises NTFS, FAT12/16/32 or exFAT on
// a volume and runs its passes, reporting everything as "scan-event" records.
#pragma once

#include <string>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/expected.h"
#include "carve/carve_loop.h"
#include "common/read_seek.h"
#include "disk/volume_source.h"
#include "found/file_system.h"

namespace kd {

// The text sent and answered when no supported file system is recognised.
inline constexpr std::string_view kUnsupportedFilesystemText =
    "This drive's filesystem isn't supported yet (NTFS, FAT32, and exFAT are). If this is a USB "
    "drive with multiple partitions, make sure you selected a specific partition/drive letter, not "
    "the whole device.";

// Runs on the calling thread, at background priority while it runs.  Gives
// success or the failure text, which was already sent as an Error event.  A
// recognised FAT or exFAT volume always ends with Finished.  A scan lists the
// deleted files and folders; with include_existing (a lost volume, whose
// every file is lost) also those that still exist, not deleted and with the
// score of an intact file.
Expected<void, std::string> run_scan(EventSink& sink, const VolumeSource& source, bool deep_scan,
                                     const CancelFlag& cancel, bool include_existing = false);

// The scan once the volume is open (run_scan's every step after the open,
// on the calling thread at its priority), for tests and benchmarks that
// read the volume through a reader of their own or choose how the carving
// pass shares its work.
Expected<void, std::string> scan_opened_volume(EventSink& sink, ReadSeek& reader, const ScanOptions& options,
                                               const CancelFlag& cancel, const CarveWorkers& workers = {});

}  // namespace kd
