// The "filesystem" phase of a FAT12/16/32 scan: every reachable directory is
// read once and its deleted files and folders are reported.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/engine_error.h"
#include "fat/fat_params.h"
#include "found/cluster_set.h"
#include "found/file_system.h"

namespace kd {

// The most bytes one directory may hold: 65,536 entries of 32 bytes.
inline constexpr size_t kMaxFatDirectoryBytes = 65'536 * 32;

// Reads one directory: cluster 0 on FAT12/16 is the fixed root directory;
// any other cluster starts a chain that is read cluster by cluster through
// the first FAT until its end mark, a free, reserved or out-of-volume value,
// a repeated cluster, 1,000,000 clusters, kMaxFatDirectoryBytes, or a
// cluster whose entries end the directory.  A read failure is an error.
// The clusters read are added to read_clusters and the last one is put in
// *last_cluster when given.
IoResult<std::vector<uint8_t>> read_fat_directory(const FatParams& p, uint32_t first_cluster,
                                                  ClusterSet* read_clusters = nullptr,
                                                  uint32_t* last_cluster = nullptr);

// The phase of the quick scan that searches the free clusters for the later
// clusters of deleted folders (its total_bytes: the bytes it reads).
inline constexpr std::string_view kFatClusterSearchPhase = "cluster_search";

// Runs the walk: Started "filesystem", batches and Progress, the last batch.
// After the walk, one pass over the data area finds the later clusters of
// deleted folders (see fat/fat_orphans.h), when it reads 64 MiB or more as a
// phase of its own (Started kFatClusterSearchPhase, Progress of the bytes it
// read); the entries the walk found are sent before it starts: each is tied to the deleted folder
// it continues where it can be, else listed under "\<orphaned>\cluster N";
// their deleted entries are reported below the walked ones' scores and the
// deleted folders they name are walked too.  With options.include_existing (a lost
// volume, whose every file is lost) the walk also reports the files and
// folders that still exist, not deleted and with the score of an intact
// file; live entries of orphan clusters are never reported.  Gives the
// number of files (not folders) reported.
struct FatScanOptions {
  bool include_existing = false;
  bool orphan_pass = true;  // off only to measure the walk alone
};
uint64_t scan_fat_volume(EventSink& sink, const FatParams& p, const CancelFlag& cancel,
                         const FatScanOptions& options = {});

// The same scan when a deep scan follows, which reads the whole volume: the
// walk is run here, and the orphan pass is left to the companion returned in
// deep_scan (none when the walk was cancelled or options turn the pass off),
// which finds the orphan clusters in the bytes the carving pass reads, reads
// after it the candidates the pass did not read whole (also after a stop,
// which leaves most of them: that search is then a kFatClusterSearchPhase
// phase of its own), and then ties, walks and reports them as
// scan_fat_volume does (the same entries).  The sink, p and cancel outlive
// the companion.
ScanPassesResult scan_fat_volume_for_deep_scan(EventSink& sink, const FatParams& p, const CancelFlag& cancel,
                                               const FatScanOptions& options = {});

}  // namespace kd
