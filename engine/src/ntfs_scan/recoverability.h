// The recoverability score of a found file: a base per source, lowered by the
// share of an NTFS file's clusters that the volume has given to other data,
// and by 15 points on volumes with TRIM.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_reader.h"
#include "ntfs/attribute_walk.h"
#include "ntfs_scan/scan_context.h"

namespace kd {

inline constexpr uint8_t kScoreNtfsMftFile = 75;
inline constexpr uint8_t kScoreNtfsMftFolder = 70;
inline constexpr uint8_t kScoreNtfsIndexEntry = 25;
inline constexpr uint8_t kTrimPenalty = 15;

// base − 60 × fraction (limited to 0..1; a non-finite fraction is ignored),
// rounded half away from zero, limited to 0..100.
uint8_t score_recoverability(uint8_t base, std::optional<double> overwritten_fraction);

// The score less the TRIM penalty, limited to 0..100.
uint8_t apply_trim_penalty(uint8_t score);

// The share of the clusters of the file's unnamed $DATA that the bitmap
// marks in use, or std::nullopt when it cannot be told: no such stream, a
// resident value, runs kept in an attribute list, a run that cannot be
// decoded, a cluster past cluster_count or past the bitmap, no cluster.
std::optional<double> overwritten_fraction(const NtfsScanContext& ctx, const ntfs::AttributeWalk& walk);
// The same for the decoded runs of that stream (in the attribute itself).
std::optional<double> overwritten_fraction_of_runs(const NtfsScanContext& ctx, std::span<const ntfs::DataRun> runs);

}  // namespace kd
