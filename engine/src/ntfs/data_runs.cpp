/*
 * Turns the packed run list of an attribute extent into DataRun entries and looks clusters up in
 * them. The decoder walks the bytes once, carrying the next cluster within the value and the last
 * cluster on the volume, because positions are stored as differences. Since vcn only grows, the
 * output is sorted, which find_run's binary search relies on.
 */
#include "ntfs/data_runs.h"

#include <algorithm>
#include <string>

namespace kd::ntfs {

NtfsResult<std::vector<DataRun>> decode_data_runs(std::span<const uint8_t> list, uint64_t first_vcn,
                                                  uint64_t max_clusters) {
  std::vector<DataRun> runs;
  KD_TRY(decode_data_runs_into(list, first_vcn, max_clusters, runs));
  return runs;
}

NtfsResult<void> decode_data_runs_into(std::span<const uint8_t> list, uint64_t first_vcn, uint64_t max_clusters,
                                       std::vector<DataRun>& runs) {
  // After a failure, runs still holds the entries decoded before the bad one.
  runs.clear();
  uint64_t vcn = first_vcn;
  // Sparse runs leave this untouched, so the next stored difference counts from the last run that
  // had a position.
  int64_t lcn = 0;
  size_t p = 0;
  while (p < list.size() && list[p] != 0) {
    // The bytes 21 10 00 01 have a 1-byte length and a 2-byte offset: 16 clusters, 256 clusters
    // after the previous position.
    const unsigned len_size = list[p] & 0x0F;
    const unsigned off_size = list[p] >> 4;
    if (len_size == 0 || len_size > 8 || off_size > 8) {
      return ntfs_fail("data run at byte " + std::to_string(p) + " has invalid field sizes");
    }
    if (p + 1 + len_size + off_size > list.size()) {
      return ntfs_fail("data run at byte " + std::to_string(p) + " runs past its attribute");
    }
    uint64_t length = 0;
    for (unsigned i = 0; i < len_size; ++i) length |= uint64_t{list[p + 1 + i]} << (8 * i);
    // Turned into 0 so that the next test refuses it.
    if (len_size == 8 && (length >> 63) != 0) length = 0;  // negative
    if (length == 0 || length > max_clusters) {
      return ntfs_fail("data run at byte " + std::to_string(p) + " has an invalid length");
    }
    DataRun run;
    run.vcn = vcn;
    run.clusters = length;
    if (off_size == 0) {
      run.sparse = true;
    } else {
      uint64_t delta = 0;
      for (unsigned i = 0; i < off_size; ++i) delta |= uint64_t{list[p + 1 + len_size + i]} << (8 * i);
      // Extends the sign: the single byte F0 becomes -16, not 240. Eight-byte fields are left out
      // because they are already full width and a shift by 64 is undefined.
      if (off_size < 8 && (delta >> (8 * off_size - 1)) & 1) delta |= ~uint64_t{0} << (8 * off_size);
      const int64_t d = static_cast<int64_t>(delta);
      // Tested before the addition, because signed overflow is undefined.
      if ((d > 0 && lcn > INT64_MAX - d) || (d < 0 && lcn < INT64_MIN - d)) {
        return ntfs_fail("data run at byte " + std::to_string(p) + " overflows");
      }
      lcn += d;
      // The subtraction cannot wrap, since length was held to max_clusters above.
      if (lcn < 0 || static_cast<uint64_t>(lcn) > max_clusters - length) {
        return ntfs_fail("data run at byte " + std::to_string(p) + " has an invalid cluster number");
      }
      run.lcn = static_cast<uint64_t>(lcn);
    }
    if (vcn > max_clusters - length) return ntfs_fail("data runs overflow the cluster count");
    vcn += length;
    runs.push_back(run);
    p += 1 + len_size + off_size;
  }
  return {};
}

const DataRun* find_run(const std::vector<DataRun>& runs, uint64_t vcn) {
  auto it = std::upper_bound(runs.begin(), runs.end(), vcn,
                             [](uint64_t v, const DataRun& r) { return v < r.vcn; });
  // The search finds the first run starting after vcn, so the one before it is the only candidate;
  // vcn may still lie in a gap behind its end.
  if (it == runs.begin()) return nullptr;
  --it;
  return vcn < it->end_vcn() ? &*it : nullptr;
}

}  // namespace kd::ntfs
