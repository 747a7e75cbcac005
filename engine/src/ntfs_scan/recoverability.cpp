/*
 * Turns what the cluster bitmap says about a file's old clusters into a score.
 * overwritten_fraction finds the stream's run list and decodes it, overwritten_fraction_of_runs
 * counts the clusters in use, and the score functions do plain arithmetic on the result.
 */
#include "ntfs_scan/recoverability.h"

#include <algorithm>
#include <cmath>

#include "ntfs/layout.h"

namespace kd {

uint8_t score_recoverability(uint8_t base, std::optional<double> fraction) {
  double s = base;
  if (fraction && std::isfinite(*fraction)) s -= 60.0 * std::clamp(*fraction, 0.0, 1.0);
  // For base 75 and fraction 0.125, 75 - 7.5 = 67.5 rounds to 68.
  return static_cast<uint8_t>(std::clamp(std::round(s), 0.0, 100.0));
}

uint8_t apply_trim_penalty(uint8_t score) {
  return static_cast<uint8_t>(std::clamp(static_cast<int>(score) - kTrimPenalty, 0, 100));
}

std::optional<double> overwritten_fraction(const NtfsScanContext& ctx, const ntfs::AttributeWalk& walk) {
  const ntfs::Attribute* data = nullptr;
  for (const auto& a : walk.attributes) {
    if (a.type == ntfs::kAttrData && a.name.empty()) {
      data = &a;
      break;
    }
  }
  // The run list must start at the file's first cluster and be whole; a later extent would give
  // the share of just a part.
  if (!data || !data->non_resident || data->via_attribute_list || data->lowest_vcn != 0) return std::nullopt;
  auto runs = ntfs::decode_data_runs(data->run_list(), 0, UINT64_MAX / ctx.cluster_size);
  if (!runs) return std::nullopt;
  return overwritten_fraction_of_runs(ctx, *runs);
}

std::optional<double> overwritten_fraction_of_runs(const NtfsScanContext& ctx, std::span<const ntfs::DataRun> runs) {
  uint64_t in_use = 0, total = 0;
  for (const auto& run : runs) {
    if (run.sparse) continue;
    for (uint64_t c = run.lcn; c < run.lcn + run.clusters; ++c) {
      // One cluster out of range voids the whole answer, since a share of the remaining clusters
      // would mislead.
      if (c >= ctx.cluster_count || c / 8 >= ctx.bitmap.size()) return std::nullopt;
      ++total;
      // Bits run from the lowest up: cluster 10 is bit 2 of byte 1.
      if ((ctx.bitmap[c / 8] >> (c % 8)) & 1) ++in_use;
    }
  }
  if (total == 0) return std::nullopt;
  return static_cast<double>(in_use) / static_cast<double>(total);
}

}  // namespace kd
