// The single entry point of a scan: recognises NTFS, FAT12/16/32 or exFAT on
// a volume and runs its passes, reporting everything as "scan-event" records.
#pragma once

#include <chrono>
#include <string>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/expected.h"
#include "carve/carve_loop.h"
#include "common/byte_reader.h"
#include "disk/volume_source.h"
#include "found/file_system.h"

namespace kd {

// The text sent and answered when no supported file system is recognised.
inline constexpr std::string_view kUnsupportedFilesystemText =
    "This drive's filesystem isn't supported yet (NTFS, FAT32, and exFAT are). If this is a USB "
    "drive with multiple partitions, make sure you selected a specific partition/drive letter, not "
    "the whole device.";

// Runs on the calling thread, at background priority while it runs.  Gives
// success or the failure text, which was already sent as an Error event.
// One protocol for every file system of the table: its scan passes, then
// (deep scan) the carve over the volume's whole extent with the file
// system's carve layout and deep-scan companion, then Finished; a volume
// whose passes did not fail always ends with Finished.  A scan lists the
// deleted files and folders; with include_existing (a lost volume, whose
// every file is lost) also those that still exist, not deleted and with the
// score of an intact file.  A volume read through the backup copy of its
// boot sector (its first sector is damaged) scans the same, every Started
// carrying "boot_sector_backup": true.  A deep scan of a range that no file
// system recognises (a volume whose boot sectors are all gone, a whole
// disk) carves the whole range; a quick scan of it fails with
// kUnsupportedFilesystemText.
Expected<void, std::string> run_scan(EventSink& sink, const VolumeSource& source, bool deep_scan,
                                     const CancelFlag& cancel, bool include_existing = false);

// The scan once the volume is open (run_scan's every step after the open,
// on the calling thread at its priority), for tests and benchmarks that
// read the volume through a reader of their own or choose how the carving
// pass shares its work.
Expected<void, std::string> scan_opened_volume(EventSink& sink, const ByteReader& reader, const ScanOptions& options,
                                               const CancelFlag& cancel, const CarveWorkers& workers = {});

// The end of a scan after its file system's passes: the deep scan's carve
// of [0, total) when deep_scan is chosen and the scan not cancelled, with
// the layout and what the passes gave for it, then Finished counting the
// passes' files from scan_start.
void finish_scan(EventSink& sink, const ByteReader& reader, uint64_t total, ScanPassesResult& passes,
                 const CarveLayout& layout, const ScanOptions& options, const CancelFlag& cancel,
                 std::chrono::steady_clock::time_point scan_start, const CarveWorkers& workers = {});

}  // namespace kd
