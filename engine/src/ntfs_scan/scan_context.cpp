/*
 * Opens a volume for scanning and supplies the read loops that other code here builds on.
 * begin_ntfs_scan takes the record count from record 0 and locates the cluster bitmap through its
 * own record; read_ntfs_bitmap then loads the bitmap, and open_ntfs_scan runs both in that order.
 * The read helpers repeat short reads until the buffer is full or the data ends, and turn reader
 * errors into engine errors.
 */
#include "ntfs_scan/scan_context.h"

#include <algorithm>

#include "ntfs/attribute.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/layout.h"

namespace kd {

using namespace ntfs;

Result<NtfsScanOpening> begin_ntfs_scan(const NtfsVolume& volume, const ByteReader& stream) {
  if (!volume.mft_record()) {
    return unexpected(EngineError::ntfs(volume.mft_problem().value_or("the MFT cannot be located")));
  }
  const FileRecord& mft = *volume.mft_record();
  // Record 0's own attributes, no list followed; a malformed header ends the walk.
  std::optional<uint64_t> mft_length;
  for (size_t pos = mft.first_attribute_offset;;) {
    const size_t end = mft.attributes_end();
    if (pos + 4 > end || le32(mft.bytes, pos) == kAttrEnd) break;
    if (end - pos < 16) break;
    const uint32_t len = le32(mft.bytes, pos + 4);
    // A length below 16 could stall the loop at the same place, and one past the end would lead it
    // out of the record.
    if (len < 16 || len > end - pos) break;
    auto a = parse_attribute(mft, pos);
    // An attribute that does not parse is stepped over by its length, which has been checked
    // already.
    if (a && a->type == kAttrData) {
      mft_length = a->value_size();
      break;
    }
    pos += len;
  }
  if (!mft_length) return unexpected(EngineError::ntfs("MFT has no $DATA attribute"));

  NtfsScanContext ctx;
  ctx.volume = &volume;
  ctx.cluster_size = volume.cluster_size();
  // Rounds down, so a partial cluster at the volume's end is not counted.
  ctx.cluster_count = volume.volume_size() / volume.cluster_size();
  ctx.mft_record_count = *mft_length / volume.file_record_size();

  auto bitmap_rec = volume.read_record(stream, kRecordBitmap);
  if (!bitmap_rec) return unexpected(to_engine_error(bitmap_rec.error()));
  const AttributeWalk walk = walk_attributes(volume, stream, *bitmap_rec);
  const Attribute* data = nullptr;
  for (const auto& a : walk.attributes) {
    if (a.type == kAttrData && a.name.empty()) {
      data = &a;
      break;
    }
  }
  if (!data) {
    // A walk error matters just when the stream was not found; it then explains the absence better
    // than the general message.
    if (walk.error) return unexpected(to_engine_error(*walk.error));
    return unexpected(EngineError::ntfs("$Bitmap has no unnamed $DATA"));
  }
  auto value = open_attribute_value(volume, walk, *data);
  if (!value) return unexpected(to_engine_error(value.error()));
  return NtfsScanOpening{std::move(ctx), std::move(*value)};
}

Result<void> read_ntfs_bitmap(NtfsScanOpening& opening, const ByteReader& stream) {
  NtfsScanContext& ctx = opening.context;
  // One bit per cluster; more than that (or more than the device holds) is
  // never needed, whatever the attribute claims.
  uint64_t cap = ctx.cluster_count / 8 + 8;
  // The extra 8 bytes more than cover the division's remainder: 1001 clusters need 126 bytes and
  // the cap is 133. The second limit keeps a damaged cluster count from asking for more memory
  // than the device has bytes, with a floor of 8.
  cap = std::min(cap, std::max<uint64_t>(stream.length(), 8));
  std::vector<uint8_t> bitmap(static_cast<size_t>(std::min(opening.bitmap_value.length(), cap)));
  KD_TRY_ASSIGN(size_t placed, read_attribute_value(stream, opening.bitmap_value, bitmap));
  // Cuts off what was not filled; left as zeros, those bytes would pass for free clusters.
  bitmap.resize(std::min(placed, bitmap.size()));
  ctx.bitmap = std::move(bitmap);
  return {};
}

Result<NtfsScanContext> open_ntfs_scan(const NtfsVolume& volume, const ByteReader& stream) {
  KD_TRY_ASSIGN(NtfsScanOpening opening, begin_ntfs_scan(volume, stream));
  KD_TRY(read_ntfs_bitmap(opening, stream));
  return std::move(opening.context);
}

Result<size_t> read_attribute_value(const ByteReader& stream, AttributeValue& value, std::span<uint8_t> buf) {
  size_t placed = 0;
  while (placed < buf.size()) {
    auto n = value.read(stream, buf.subspan(placed));
    if (!n) return unexpected(to_engine_error(n.error()));
    // Nothing more to read is the end of the value, not an error: the caller sees a count below
    // buf.size(). Without this the loop would not end.
    if (*n == 0) break;
    placed += *n;
  }
  return placed;
}

std::optional<size_t> read_attribute_value_at(const ByteReader& stream, AttributeValue& value, uint64_t offset,
                                              std::span<uint8_t> buf) {
  // Moves the value's own position, so a later plain read goes on from the end of this one.
  value.seek(offset);
  auto placed = read_attribute_value(stream, value, buf);
  // Bytes placed before a failure are not reported, though buf may already have been written to.
  if (!placed) return std::nullopt;
  return *placed;
}

Result<size_t> read_stream_content(const ByteReader& stream, StreamContent& content, std::span<uint8_t> buf) {
  size_t placed = 0;
  while (placed < buf.size()) {
    auto n = content.read(stream, buf.subspan(placed));
    if (!n) return unexpected(to_engine_error(n.error()));
    if (*n == 0) break;
    placed += *n;
  }
  return placed;
}

std::string engine_error_text(EngineError e) { return e.text(); }

}  // namespace kd
