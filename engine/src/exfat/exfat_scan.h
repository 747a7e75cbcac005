// The "filesystem" phase of an exFAT scan: every reachable directory is read
// once and its deleted files and folders are reported.
#pragma once

#include <cstdint>
#include <vector>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "common/engine_error.h"
#include "exfat/exfat_params.h"
#include "found/listed_extents.h"

namespace kd {

// The most bytes one directory may hold (the exFAT limit of 256 MiB).
inline constexpr uint64_t kMaxExfatDirectoryBytes = 256ull * 1024 * 1024;

// The first piece of a directory read; each next one is twice the last, up
// to a cluster.
inline constexpr uint64_t kExfatDirectoryFirstPiece = 4096;

// Reads one directory cluster by cluster.  A folder stored without a FAT
// chain (contiguous) is data_length bytes from its first cluster; any other
// is its chain through the FAT until an end mark, a free or out-of-heap
// value, a repeated cluster or 1,000,000 clusters.  Either read stops at
// kMaxExfatDirectoryBytes, at the end of the heap, and after the piece that
// holds the end-of-directory entry: the clusters are read in pieces, the
// first kExfatDirectoryFirstPiece bytes (or a cluster, when smaller), each
// next twice the last up to a cluster, none crossing a cluster's end, so
// that a small folder in a large cluster costs a few KiB.  The clusters
// are read through `through` when given (the allocation table through
// p.reader always).  A read failure is an error.
IoResult<std::vector<uint8_t>> read_exfat_directory(const ExfatParams& p, uint32_t first_cluster,
                                                    bool contiguous, uint64_t data_length,
                                                    const ByteReader* through = nullptr);

// Runs the walk: Started "filesystem", batches and Progress, the last batch.
// Gives the number of files (not folders) reported; it never fails.
// With include_existing (a lost volume) the files and folders that still
// exist are listed too, not deleted and with the score of an intact file.
// The files stored without a FAT chain (one run) are kept in *listed when given.
uint64_t scan_exfat_volume(EventSink& sink, const ExfatParams& p, const CancelFlag& cancel,
                           bool include_existing = false, ListedExtents* listed = nullptr);

}  // namespace kd
