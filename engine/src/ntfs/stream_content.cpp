/*
 * Turns the stored clusters of a stream into the bytes a program would see. Opening fixes the unit
 * size, which stays 0 for a stream that is not compressed; reads of such a stream pass straight to
 * the stored value. For a compressed one, a read splits its range at unit borders, has each unit
 * classified from the data runs and then zeroed, copied or decompressed into a one-unit cache, and
 * copies out of that. The cache is keyed by unit number alone, so successive reads must be given
 * the same underlying stream.
 */
#include "ntfs/stream_content.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lznt1/lznt1.h"

namespace kd::ntfs {

NtfsResult<CompressionUnitKind> classify_compression_unit(const std::vector<DataRun>& runs, uint64_t first_vcn,
                                                          uint64_t unit_clusters) {
  uint64_t allocated = 0, sparse = 0;
  uint64_t vcn = first_vcn;
  const uint64_t end = first_vcn + unit_clusters;
  while (vcn < end) {
    const DataRun* run = find_run(runs, vcn);
    if (!run) return ntfs_fail("cluster " + std::to_string(vcn) + " of the stream is not mapped by any data run");
    // A run may reach past the unit, so its share is cut at the unit's end. With 16 clusters, 5
    // allocated and 11 sparse give Compressed; 16 and 0 give Raw.
    const uint64_t k = std::min(end, run->end_vcn()) - vcn;
    (run->sparse ? sparse : allocated) += k;
    vcn += k;
  }
  if (allocated == 0) return CompressionUnitKind::Sparse;
  if (sparse == 0) return CompressionUnitKind::Raw;
  return CompressionUnitKind::Compressed;
}

NtfsResult<StreamContent> StreamContent::open(const NtfsVolume& volume, const AttributeWalk& walk,
                                              const Attribute& attribute) {
  if (attribute.encrypted()) return ntfs_fail("the stream is encrypted and cannot be read");
  StreamContent c;
  KD_TRY_ASSIGN(c.stored_, open_attribute_value(volume, walk, attribute));
  c.cluster_size_ = volume.cluster_size();
  c.volume_size_ = volume.volume_size();
  c.initialized_ = c.stored_.initialized_length();
  if (attribute.non_resident && attribute.compressed()) {
    const unsigned e = attribute.compression_unit_exponent;
    // An exponent of 0 or above 8 falls back to 4, so 4 KiB clusters then give 4096 << 4 = 64 KiB.
    const uint64_t unit = uint64_t{volume.cluster_size()} << (e != 0 && e < 9 ? e : 4);
    if (unit > kMaxCompressionUnitBytes) {
      return ntfs_fail("compression unit of " + std::to_string(unit) + " bytes is too large");
    }
    c.unit_bytes_ = unit;
  }
  return c;
}

NtfsResult<void> StreamContent::load_unit(const ByteReader& stream, uint64_t unit) {
  const uint64_t unit_clusters = unit_bytes_ / cluster_size_;
  const uint64_t first_vcn = unit * unit_clusters;
  unit_.assign(static_cast<size_t>(unit_bytes_), 0);
  // Forget the cached unit before touching its buffer: if a step below fails, the next read loads
  // again instead of serving half-filled bytes. A sparse unit needs no more than the zeros just
  // assigned.
  loaded_unit_ = UINT64_MAX;
  const auto& runs = stored_.runs();
  KD_TRY_ASSIGN(auto kind, classify_compression_unit(runs, first_vcn, unit_clusters));
  if (kind == CompressionUnitKind::Raw) {
    KD_TRY(read_mapped(stream, runs, cluster_size_, volume_size_, first_vcn * cluster_size_, unit_));
  } else if (kind == CompressionUnitKind::Compressed) {
    // The allocated clusters come first; the sparse tail marks the unit compressed.
    std::vector<uint8_t> packed;
    for (uint64_t vcn = first_vcn; vcn < first_vcn + unit_clusters;) {
      const DataRun* run = find_run(runs, vcn);
      // The run needs no null check, since classifying has already found a run for every cluster
      // of this unit.
      const uint64_t k = std::min(first_vcn + unit_clusters, run->end_vcn()) - vcn;
      if (!run->sparse) {
        const size_t at = packed.size();
        packed.resize(at + static_cast<size_t>(k * cluster_size_));
        KD_TRY(read_mapped(stream, runs, cluster_size_, volume_size_, vcn * cluster_size_,
                           std::span<uint8_t>(packed).subspan(at)));
      }
      vcn += k;
    }
    auto decoded = lznt1_decompress(packed, unit_bytes_);
    if (!decoded) {
      return ntfs_fail("LZNT1 decode failed: " + std::string(lznt1_error_name(decoded.error())) +
                       " (compression unit " + std::to_string(unit) + ")");
    }
    unit_ = std::move(*decoded);
  }
  loaded_unit_ = unit;
  return {};
}

NtfsResult<size_t> StreamContent::read(const ByteReader& stream, std::span<uint8_t> buf) {
  if (!compressed()) {
    // The position is kept in this class, so the stored value is moved to it before each read.
    stored_.seek(pos_);
    KD_TRY_ASSIGN(size_t n, stored_.read(stream, buf));
    pos_ += n;
    return n;
  }
  const uint64_t length = stored_.length();
  if (pos_ >= length || buf.empty()) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - pos_));
  size_t done = 0;
  while (done < want) {
    const uint64_t at = pos_ + done;
    const uint64_t unit = at / unit_bytes_;
    if (unit != loaded_unit_) KD_TRY(load_unit(stream, unit));
    const size_t within = static_cast<size_t>(at - unit * unit_bytes_);
    const size_t k = std::min(want - done, unit_.size() - within);
    std::memcpy(buf.data() + done, unit_.data() + within, k);
    // Bytes past the initialised size read as zeros.
    if (at + k > initialized_) {
      // With 100 initialised bytes, a piece of 100 bytes at 64 keeps its first 36 and has the
      // other 64 cleared.
      const uint64_t zero_from = std::max(at, initialized_);
      std::memset(buf.data() + done + (zero_from - at), 0, static_cast<size_t>(at + k - zero_from));
    }
    done += k;
  }
  // The position moves only once the whole range is done, so a failed unit leaves it where it was.
  pos_ += done;
  return done;
}

}  // namespace kd::ntfs
