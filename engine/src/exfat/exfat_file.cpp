/*
 * Serves both storage forms of a file through copy_run, which moves bytes from the reader to the
 * sink in bounded pieces. read_exfat_file unpacks the record number, checks the first cluster,
 * then makes one copy for a contiguous file or one per cluster along a chain. The copies share one
 * buffer, and the first failed read or sink call ends the work.
 */
#include "exfat/exfat_file.h"

#include <algorithm>
#include <vector>

#include "found/cluster_set.h"

namespace kd {
namespace {

// Reads count bytes at offset and hands them to the sink piece by piece.
Result<void> copy_run(const ExfatParams& p, uint64_t offset, uint64_t count, std::vector<uint8_t>& buf,
                      const ByteSink& sink) {
  uint64_t done = 0;
  while (done < count) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count - done, kFileReadPiece));
    if (buf.size() < n) buf.resize(n);
    std::span<uint8_t> piece(buf.data(), n);
    if (auto r = p.reader->read_exact_at(offset + done, piece); !r) {
      return unexpected(EngineError::io(std::move(r).error()));
    }
    if (auto r = sink(piece); !r) return unexpected(EngineError::io(std::move(r).error()));
    done += n;
  }
  return {};
}

}  // namespace

Result<uint64_t> read_exfat_file(const ExfatParams& p, uint64_t record_number, uint64_t size,
                                 const ByteSink& sink) {
  const ExfatFileLocator loc = exfat_file_locator(record_number);
  if (loc.first_cluster < 2) {
    return unexpected(EngineError::corrupt("cannot recover a file with no valid first cluster"));
  }
  if (!p.is_heap_cluster(loc.first_cluster)) return uint64_t{0};
  std::vector<uint8_t> buf;
  const uint64_t start = exfat_cluster_offset(p, loc.first_cluster);

  if (loc.contiguous) {
    // The heap check above puts start below heap_end(), so the subtraction cannot wrap.
    const uint64_t count = std::min(size, p.heap_end() - start);
    KD_TRY(copy_run(p, start, count, buf, sink));
    return count;
  }

  ClusterSet visited;
  uint64_t done = 0;
  uint32_t c = loc.first_cluster;
  // The visited set ends a looping table: 5, 6, 5 delivers two clusters and stops.
  while (done < size && exfat_continues_chain(c) && p.is_heap_cluster(c) && visited.insert(c)) {
    const uint64_t n = std::min(p.cluster_size(), size - done);
    KD_TRY(copy_run(p, exfat_cluster_offset(p, c), n, buf, sink));
    done += n;
    // Leaves before the table lookup, so an unreadable table entry cannot fail a read that is
    // already complete.
    if (done == size) break;
    auto next = exfat_fat_entry(p, c);
    if (!next) return unexpected(EngineError::io(std::move(next).error()));
    c = *next;
  }
  return done;
}

}  // namespace kd
