/*
 * Builds the carve layout by excluding the on-disk extents of the MFT, its mirror and the log, and
 * selects the index phase. A metadata record that can't be read or mapped is skipped, so the
 * layout then has fewer exclusions.
 */
#include "ntfs_scan/ntfs_phases.h"

#include <cstdint>

#include "ntfs/attribute_walk.h"
#include "ntfs/layout.h"
#include "ntfs_scan/index_pass.h"

namespace kd {

namespace {

void exclude_runs(CarveLayout& layout, const std::vector<ntfs::DataRun>& runs, uint64_t cluster_size) {
  for (const ntfs::DataRun& r : runs) {
    // A sparse run has no clusters on disk, hence nothing to exclude.
    if (r.sparse) continue;
    const uint64_t at = r.byte_position(cluster_size);
    const uint64_t len = r.byte_length(cluster_size);
    // The end saturates instead of wrapping: 8192 bytes starting 4096 below 2^64 end at
    // UINT64_MAX.
    layout.exclude(at, len > UINT64_MAX - at ? UINT64_MAX : at + len);
  }
}

}  // namespace

CarveLayout ntfs_carve_layout(const ntfs::NtfsVolume& volume, const ByteReader& stream) {
  const uint64_t cs = volume.cluster_size();
  CarveLayout layout(cs);
  exclude_runs(layout, volume.mft_runs(), cs);
  // $MFTMirr (record 1) and $LogFile (record 2): their unnamed $DATA.
  for (uint64_t record : {uint64_t{1}, uint64_t{2}}) {
    auto rec = volume.read_record(stream, record);
    if (!rec) continue;
    const ntfs::AttributeWalk walk = ntfs::walk_attributes(volume, stream, *rec);
    const ntfs::Attribute* data = walk.find(ntfs::kAttrData);
    // Resident data lies inside its MFT record, which the MFT's own runs already cover.
    if (!data || !data->non_resident) continue;
    if (auto runs = ntfs::attribute_runs(volume, walk, *data)) exclude_runs(layout, *runs, cs);
  }
  return layout;
}

NtfsScanPhases ntfs_scan_phases() {
  NtfsScanPhases p;
  p.directory_index = run_directory_index_phase;
  return p;
}

}  // namespace kd
