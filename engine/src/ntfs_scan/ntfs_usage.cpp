/*
 * Reads the label and free space independently, so a failure in one leaves the other intact.
 * Whatever can't be read stays unset in the result, and nothing is read when the MFT isn't
 * located.
 */
#include "ntfs_scan/ntfs_usage.h"

#include "common/utf.h"
#include "found/clear_bits.h"
#include "ntfs/attribute_walk.h"

namespace kd {

VolumeUsage read_ntfs_usage(const ntfs::NtfsVolume& vol, const ByteReader& r) {
  VolumeUsage u;
  if (!vol.mft_located()) return u;

  if (auto rec = vol.read_record(r, 3); rec && rec->in_use() && !rec->fixup_mismatch) {
    const auto walk = ntfs::walk_attributes(vol, r, *rec);
    if (const auto* a = walk.find_any_name(0x60); a && !a->non_resident) {
      if (auto v = a->resident_value()) u.label = utf16le_bytes_to_utf8(*v);
    } else if (!walk.error) {
      // Set to empty only after a walk without error; a damaged walk leaves the label unset,
      // meaning unknown.
      u.label = std::string();  // the volume has no name
    }
  }

  auto rec = vol.read_record(r, 6);
  if (!rec || !rec->in_use() || rec->fixup_mismatch) return u;
  const auto walk = ntfs::walk_attributes(vol, r, *rec);
  const auto* data = walk.find(0x80);
  if (!data) return u;
  auto value = ntfs::open_attribute_value(vol, walk, *data);
  if (!value) return u;
  const uint64_t bits = vol.cluster_count();
  // The bitmap must cover every cluster, rounded up to whole bytes: 1001 clusters need 126 bytes.
  if (value->length() < (bits + 7) / 8) return u;
  auto free = count_clear_bits(bits, [&](uint64_t at, std::span<uint8_t> dst) {
    value->seek(at);
    size_t got = 0;
    // A read may return less than asked, so it repeats until dst is full; an early end counts as
    // failure.
    while (got < dst.size()) {
      auto n = value->read(r, dst.subspan(got));
      if (!n || *n == 0) return false;
      got += *n;
    }
    return true;
  });
  u.free_bytes = clusters_to_bytes(free, vol.cluster_size());
  return u;
}

}  // namespace kd
