// The one pass over a FAT volume's data area that looks at chosen clusters
// (the free ones, where deleted folders' later clusters lie): runs of them
// are read in large pieces ahead of the pass, straight from the device into
// the pass's own buffers where the volume is a device's (past the page
// cache and the block cache: device/sequential_reads.h), and the clusters in
// use between them are not read unless reading through a short gap costs
// less than a second read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "common/cancel_flag.h"
#include "device/sequential_reads.h"
#include "fat/fat_params.h"

namespace kd {

class FatClusterSearch {
 public:
  // Clusters in use shorter than this between two chosen ones are read through.
  static constexpr uint64_t kJoinGapBytes = 256u << 10;

  // Looks at the clusters c in [2, last] for which chosen(c) is true;
  // chosen is called from the reading thread too, and must not change its
  // answer while the search runs (but to say no to a cluster judged).
  FatClusterSearch(const FatParams& p, uint32_t last, std::function<bool(uint32_t)> chosen);

  // The bytes run() reads (chosen clusters and the gaps read through).
  uint64_t bytes_to_read() const;

  // What a run read.
  struct Totals {
    uint64_t read = 0;                 // bytes of the pieces looked at
    uint64_t unreadable_clusters = 0;  // chosen clusters whose bytes could not be read
    bool stopped = false;              // by stop, or by judge
  };
  // Gives every chosen cluster's bytes to judge, in increasing order; judge
  // answers false to end the search.  A piece that fails to read is read
  // again cluster by cluster, and a cluster that still fails is passed
  // over.  progress is told the bytes read of bytes_to_read() after each
  // piece.  A set stop ends the search before its next piece.
  Totals run(const std::function<bool(uint32_t, std::span<const uint8_t>)>& judge, const CancelFlag& stop,
             const std::function<void(uint64_t done, uint64_t total)>& progress = {});

 private:
  // The ranges to read, one after the other from cluster *next on.
  std::optional<ReadRange> next_range(uint64_t& next) const;
  uint32_t cluster_at(uint64_t offset) const;

  const FatParams& p_;
  uint32_t last_;
  uint64_t cs_;
  std::function<bool(uint32_t)> chosen_;
};

}  // namespace kd
