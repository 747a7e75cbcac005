/*
 * Delivers a file's bytes to a sink piece by piece, reusing one buffer. The record number picks
 * the way: with kFatChainFlag the clusters follow the allocation table, otherwise they are taken
 * as one consecutive run. Both ways may deliver fewer bytes than asked without an error, so
 * callers must look at the returned count.
 */
#include "fat/fat_file.h"

#include <algorithm>
#include <vector>

#include "found/cluster_set.h"

namespace kd {
namespace {

// The first n bytes of scratch, grown (never shrunk) to hold them.
std::span<uint8_t> scratch_of(std::vector<uint8_t>& scratch, uint64_t n) {
  // The span points into scratch, so a later call that grows the vector leaves an earlier span
  // dangling.
  if (scratch.size() < n) scratch.resize(static_cast<size_t>(n));
  return std::span<uint8_t>(scratch.data(), static_cast<size_t>(n));
}

Result<uint64_t> read_fat_chain(const FatParams& p, uint32_t first, uint64_t size, const ByteSink& sink,
                                std::vector<uint8_t>& scratch) {
  const uint64_t cs = p.cluster_size();
  const std::span<uint8_t> buf = scratch_of(scratch, std::min<uint64_t>(std::min(size, cs), kFileReadPiece));
  ClusterSet seen;
  uint64_t done = 0;
  uint32_t c = first;
  // Remembering the clusters visited ends a chain that loops back on itself. With 4096-byte
  // clusters, a 10000-byte file takes 4096, 4096 and 1808 bytes from three clusters.
  while (done < size && p.is_data_cluster(c) && seen.insert(c)) {
    const uint64_t in_cluster = std::min(size - done, cs);
    for (uint64_t at = 0; at < in_cluster;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(in_cluster - at, buf.size()));
      std::span<uint8_t> piece(buf.data(), n);
      if (auto r = p.reader->read_exact_at(fat_cluster_offset(p, c) + at, piece); !r) {
        return unexpected(EngineError::io(std::move(r).error()));
      }
      // The next piece overwrites the same buffer, so a sink must copy what it wants to keep.
      if (auto r = sink(piece); !r) return unexpected(EngineError::io(std::move(r).error()));
      at += n;
      done += n;
    }
    auto next = fat_entry(p, c);
    if (!next) return unexpected(EngineError::io(std::move(next).error()));
    c = *next;
  }
  return done;
}

}  // namespace

Result<uint64_t> read_fat_file(const FatParams& p, uint64_t record_number, uint64_t size,
                               const ByteSink& sink) {
  std::vector<uint8_t> scratch;
  return read_fat_file(p, record_number, size, sink, scratch);
}

Result<uint64_t> read_fat_file(const FatParams& p, uint64_t record_number, uint64_t size, const ByteSink& sink,
                               std::vector<uint8_t>& scratch) {
  // The cast drops the upper half, and with it kFatChainFlag at bit 40, leaving the cluster
  // number.
  const uint32_t first = static_cast<uint32_t>(record_number);
  if (first < 2 || first > p.max_cluster()) {
    return unexpected(EngineError::corrupt("deleted file's starting cluster is out of range"));
  }
  if (record_number & kFatChainFlag) return read_fat_chain(p, first, size, sink, scratch);
  const uint64_t start = fat_cluster_offset(p, first);
  const uint64_t data_end = fat_cluster_offset(p, p.max_cluster()) + p.cluster_size();
  // The range check above keeps start at or before the last cluster, so the subtraction cannot
  // wrap. A file that starts in the last cluster gets at most one cluster.
  const uint64_t want = std::min(size, data_end - start);
  const std::span<uint8_t> buf = scratch_of(scratch, std::min<uint64_t>(want, kFileReadPiece));
  uint64_t done = 0;
  while (done < want) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want - done, buf.size()));
    std::span<uint8_t> piece(buf.data(), n);
    if (auto r = p.reader->read_exact_at(start + done, piece); !r) {
      return unexpected(EngineError::io(std::move(r).error()));
    }
    if (auto r = sink(piece); !r) return unexpected(EngineError::io(std::move(r).error()));
    done += n;
  }
  return done;
}

}  // namespace kd
