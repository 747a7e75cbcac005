/*
 * Reads an attribute's value in sequence, from memory when resident and through its data runs
 * otherwise. Two factories set up an AttributeValue, and read then moves its position forward.
 * read settles the length and the zero-filled tail, and hands the stored part to read_mapped,
 * which splits it at run ends and turns cluster numbers into volume offsets.
 */
#include "ntfs/attribute_value.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kd::ntfs {

NtfsResult<void> read_mapped(const ByteReader& stream, const std::vector<DataRun>& runs, uint64_t cluster_size,
                             uint64_t volume_size, uint64_t offset, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    const uint64_t at = offset + done;
    const uint64_t vcn = at / cluster_size;
    const DataRun* run = find_run(runs, vcn);
    // A gap in the runs is an error, unlike a sparse run, which gives zeros without touching the
    // stream.
    if (!run) return ntfs_fail("cluster " + std::to_string(vcn) + " of the value is not mapped by any data run");
    const uint64_t run_end = run->end_vcn() * cluster_size;  // fits: checked when decoded
    // Each turn stays within one run: with 4096-byte clusters and a run ending at cluster 2, a
    // read at 5000 gets at most 3192 bytes.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size() - done, run_end - at));
    if (run->sparse) {
      std::memset(buf.data() + done, 0, k);
    } else {
      const uint64_t pos = run->lcn * cluster_size + (at - run->vcn * cluster_size);
      // Two comparisons are used instead of pos + k, which could overflow; the first keeps the
      // subtraction from wrapping.
      if (pos > volume_size || k > volume_size - pos) {
        return ntfs_fail("cluster " + std::to_string(vcn) + " of the value lies past the end of the volume");
      }
      auto r = stream.read_exact_at(pos, buf.subspan(done, k));
      if (!r) return ntfs_io_fail("reading volume byte " + std::to_string(pos) + " failed", r.error());
    }
    done += k;
  }
  return {};
}

AttributeValue AttributeValue::resident(std::vector<uint8_t> value) {
  AttributeValue v;
  v.kind_ = Kind::Resident;
  // The size must be taken before value is moved from.
  v.length_ = v.initialized_ = v.allocated_ = value.size();
  v.resident_ = std::move(value);
  return v;
}

AttributeValue AttributeValue::non_resident(Kind kind, std::vector<DataRun> runs, uint64_t data_size,
                                            uint64_t initialized_size, uint64_t allocated_size,
                                            uint64_t cluster_size, uint64_t volume_size,
                                            bool zero_past_initialized) {
  AttributeValue v;
  v.kind_ = kind;
  v.runs_ = std::move(runs);
  v.length_ = data_size;
  // The cap keeps the stored part from reaching past the value's length.
  v.initialized_ = std::min(initialized_size, data_size);
  v.allocated_ = allocated_size;
  v.cluster_size_ = cluster_size;
  v.volume_size_ = volume_size;
  v.zero_past_initialized_ = zero_past_initialized;
  return v;
}

NtfsResult<size_t> AttributeValue::read(const ByteReader& stream, std::span<uint8_t> buf) {
  if (pos_ >= length_ || buf.empty()) return size_t{0};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), length_ - pos_));
  if (kind_ == Kind::Resident) {
    std::memcpy(buf.data(), resident_.data() + pos_, n);
  } else {
    // With a length of 10000, 6000 initialized and zeroing on, 4000 bytes read at 5000 are 1000
    // from the runs and 3000 zeros. With zeroing off, all come from the runs.
    const uint64_t stored_end = zero_past_initialized_ ? initialized_ : length_;
    size_t stored = 0;
    if (pos_ < stored_end) stored = static_cast<size_t>(std::min<uint64_t>(n, stored_end - pos_));
    if (stored > 0) {
      auto r = read_mapped(stream, runs_, cluster_size_, volume_size_, pos_, buf.first(stored));
      if (!r) return unexpected(std::move(r).error());
    }
    std::memset(buf.data() + stored, 0, n - stored);
  }
  // Reached only on success, so a failed read leaves the position where it was.
  pos_ += n;
  return n;
}

}  // namespace kd::ntfs
