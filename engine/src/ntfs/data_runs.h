// Data runs ("mapping pairs") of a non-resident attribute.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ntfs/ntfs_error.h"

namespace kd::ntfs {

struct DataRun {
  uint64_t vcn = 0;       // first cluster of the run within the value
  uint64_t lcn = 0;       // first cluster on the volume (0 for a sparse run)
  uint64_t clusters = 0;  // length in clusters, never 0
  bool sparse = false;

  uint64_t end_vcn() const { return vcn + clusters; }
  // The run's byte position on the volume (0 for a sparse run) and its size.
  uint64_t byte_position(uint64_t cluster_size) const { return sparse ? 0 : lcn * cluster_size; }
  uint64_t byte_length(uint64_t cluster_size) const { return clusters * cluster_size; }
};

// Decodes the mapping pairs that start at the run list, for an extent whose
// first cluster is first_vcn.  Stops at a 0 header byte or the end of the
// bytes.  Fails on a field wider than 8 bytes, a zero or negative length, a
// cluster number below 0, or a run that ends past max_clusters (the clusters
// whose byte positions fit 64 bits).  Runs past the volume's end are kept:
// reading them fails, measuring them stops.  The number of runs is bounded
// by the bytes given.
NtfsResult<std::vector<DataRun>> decode_data_runs(std::span<const uint8_t> list, uint64_t first_vcn,
                                                  uint64_t max_clusters);

// The same into `runs` (emptied first; its room is kept from call to call).
NtfsResult<void> decode_data_runs_into(std::span<const uint8_t> list, uint64_t first_vcn, uint64_t max_clusters,
                                       std::vector<DataRun>& runs);

// The run holding vcn, or nullptr.  Runs must be sorted by vcn.
const DataRun* find_run(const std::vector<DataRun>& runs, uint64_t vcn);

}  // namespace kd::ntfs
