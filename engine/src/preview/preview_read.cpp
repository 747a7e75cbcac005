/*
 * Turns a request for one found file into a data URL. The worker opens the device and hands it on
 * as the volume; a size-limited buffer is then filled, straight from byte positions for carved
 * sources or through the detected file system for the others. The type is sniffed from the
 * buffered bytes and the name, and a JPEG may be scaled when a box is given. A reader that stops
 * early still leaves its bytes in the buffer, so the later steps work on whatever arrived.
 */
#include "preview/preview_read.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "carve/jpeg_frag.h"
#include "carve/windowed_reader.h"
#include "device/device_reader.h"
#include "exfat/exfat_file.h"
#include "preview/preview_type.h"
#include "scan/volume_cluster.h"
#include "volume_open/open_file_system.h"

namespace kd {
namespace {

constexpr size_t kPiece = 1'048'576;

uint64_t room(const PreviewBuffer& buf) { return buf.limit() - std::min<uint64_t>(buf.limit(), buf.bytes().size()); }

// The sink refers to buf without owning it, so buf must outlive the read; a failed write goes back
// to the reader as its result.
ByteSink sink_into(PreviewBuffer& buf) {
  return [&buf](std::span<const uint8_t> piece) { return buf.write(piece); };
}

void read_carved(const ByteReader& volume, uint64_t offset, uint64_t size, PreviewBuffer& buf) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return;
  ByteCursor at(volume, offset);
  // Capping at the limit lets a long file end the loop normally instead of by a refused write.
  const uint64_t want = std::min(size, buf.limit());
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(want, kPiece)));
  for (uint64_t done = 0; done < want;) {
    // A want of 1,500,000 is read as 1,048,576 bytes and then 451,424.
    const std::span<uint8_t> p(piece.data(), static_cast<size_t>(std::min<uint64_t>(want - done, kPiece)));
    if (!at.read_exact(p) || !buf.write(p)) return;  // an incomplete piece is not kept
    done += p.size();
  }
}

void read_two_fragments(const ByteReader& volume, uint64_t start, uint64_t volume_length, PreviewBuffer& buf) {
  const auto pieces = reassemble_bifragment_jpeg(volume, start, volume_length, volume_cluster_size(volume));
  if (!pieces) return;
  WindowedReader window(volume, volume_length);
  const struct {
    uint64_t at, len;
  } parts[] = {{start, pieces->first_len}, {pieces->second_offset, pieces->second_len}};
  for (const auto& part : parts) {
    for (uint64_t done = 0; done < part.len && room(buf) > 0;) {
      // Cutting n to the room left means a view is not asked for bytes that would be dropped: with
      // 300 bytes of room, n is at most 300, and at zero room both parts are finished.
      const uint64_t n = std::min({part.len - done, uint64_t{kPiece}, room(buf)});
      auto bytes = window.view(part.at + done, n);
      if (!bytes || !buf.write(*bytes)) return;
      done += n;
    }
  }
}

}  // namespace

Result<uint64_t> read_exfat_chain(const ExfatParams& params, uint64_t record_number, uint64_t wanted,
                                  PreviewBuffer& buf) {
  return read_exfat_file(params, record_number, wanted, sink_into(buf));
}

Result<void> read_preview_bytes(const ByteReader& volume, uint64_t volume_length, const PreviewRequest& req,
                                PreviewBuffer& buf) {
  switch (req.source) {
    case FileSource::Carved:
      read_carved(volume, req.record_number, req.size, buf);
      return {};
    case FileSource::CarvedFragmented:
      read_two_fragments(volume, req.record_number, volume_length, buf);
      return {};
    default: break;
  }
  // Every other source: the volume's file system decides how to read it,
  // no more than the buffer can take.  What stops the reading is not a
  // refusal: the bytes read so far are the preview.
  auto fs = open_file_system(volume);
  if (!fs) return unexpected(fs.error().error());
  // Checked before the record number is used, because the same number names something else in
  // another file system.
  KD_TRY(check_entry_source(**fs, req.source));
  KD_TRY((*fs)->check_records_readable());
  const FoundFileRef file{req.source, req.record_number, req.size, req.name};
  // A record past the file system's end is a request no scan made: refused
  // with the error its recovery gives, not shown as an empty preview.
  KD_TRY((*fs)->check_file_in_range(file));
  (void)(*fs)->read_file(file, buf.limit(), sink_into(buf));
  return {};
}

PreviewResult preview_volume_file(const ByteReader& volume, uint64_t volume_length, const PreviewRequest& req,
                                  std::optional<PreviewBox> box) {
  PreviewBuffer buf(box ? scaled_preview_size_limit(req.name) : preview_file_size_limit(req.name));
  if (auto r = read_preview_bytes(volume, volume_length, req, buf); !r) return unexpected(r.error().text());
  const std::vector<uint8_t>& bytes = buf.bytes();
  // The last argument is true when the buffer is full, so the content may be cut short; a file
  // exactly as long as the limit also gives true.
  const auto type = sniff_preview_type(bytes, req.name, bytes.size() == buf.limit());
  if (!type) return std::optional<std::string>();
  if (box && *type == "image/jpeg") {
    // No result means the photo already fits the box or could not be scaled; the bytes as read are
    // then sent below.
    if (auto scaled = scale_jpeg_to_box(bytes, *box)) return std::optional<std::string>(preview_data_url(*type, scaled->jpeg));
  }
  return std::optional<std::string>(preview_data_url(*type, bytes));
}

PreviewResult get_file_preview_worker(const VolumeSource& source, const PreviewRequest& req,
                                      std::optional<PreviewBox> box) {
  auto device = open_device_reader(source.device_path, source.size_bytes, source.base_offset);
  if (!device) return unexpected(device.error().text());
  // Turned off before the first read, so the scans' speed limit does not delay the preview.
  device->set_metered(false);
  return preview_volume_file(*device, device->length(), req, box);
}

}  // namespace kd
