#include "fat/fat_file.h"

#include <algorithm>
#include <vector>

namespace kd {

Result<uint64_t> read_fat_file(const FatParams& p, uint64_t record_number, uint64_t size,
                               const ByteSink& sink) {
  const uint32_t first = static_cast<uint32_t>(record_number);
  if (first < 2 || first > p.max_cluster()) {
    return unexpected(EngineError::corrupt("deleted file's starting cluster is out of range"));
  }
  const uint64_t start = fat_cluster_offset(p, first);
  const uint64_t data_end = fat_cluster_offset(p, p.max_cluster()) + p.cluster_size();
  const uint64_t want = std::min(size, data_end - start);
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(want, kFileReadPiece)));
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
