/*
 * Copies one named $DATA stream of an NTFS record into a new file. The worker opens the device and
 * hands its reader to save_record_stream, which finishes the lookups on the volume before it
 * touches the destination. The bytes then go through a partial file that is synced, closed and
 * only then renamed, and every failure after the partial file exists goes through one cleanup
 * lambda.
 */
#include "preview/stream_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/quoted_text.h"
#include "device/device_reader.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/layout.h"
#include "ntfs/stream_content.h"
#include "ntfs/upcase.h"
#include "ntfs/volume.h"
#include "ntfs_scan/ntfs_file_system.h"
#include "ntfs_scan/scan_context.h"
#include "outfile/name_fit.h"
#include "outfile/safe_write.h"
#include "recovery/output_names.h"
#include "recovery/output_placement.h"

namespace kd {
namespace {

constexpr size_t kPiece = 1'048'576;

std::string ntfs_text(const std::string& detail) { return EngineError::ntfs(detail).text(); }

}  // namespace

StreamSaveResult save_record_stream(const ByteReader& volume, const StreamSaveRequest& req) {
  if (req.stream_name.empty()) return unexpected(std::string(kDefaultStreamRefusal));
  auto ntfs = open_ntfs_volume_with_backup(volume);
  if (!ntfs) return unexpected(ntfs.error().text());
  // Opened for its checks alone: the context is dropped at the end of this statement, and the
  // reads below use the volume directly.
  if (auto ctx = open_ntfs_scan(*ntfs, volume); !ctx) return unexpected(ctx.error().text());

  auto record = ntfs->read_record(volume, req.record_number);
  if (!record) return unexpected(ntfs_text(record.error().text()));
  if (record->is_directory()) return unexpected(ntfs_text("cannot recover a directory as file data"));

  const ntfs::AttributeWalk walk = ntfs::walk_attributes(*ntfs, volume, *record);
  auto upcase = ntfs::read_upcase_table(*ntfs, volume);
  // An unreadable upcase table does not stop the save; names are then compared with the ASCII
  // table instead.
  const ntfs::UpcaseTable table = upcase ? std::move(*upcase) : ntfs::UpcaseTable::ascii();
  const ntfs::Attribute* stream = nullptr;
  for (const ntfs::Attribute& a : walk.attributes) {
    if (a.type == ntfs::kAttrData && !a.name.empty() && table.names_equal(a.name, req.stream_name)) {
      stream = &a;
      break;
    }
  }
  if (!stream) {
    // A walk that broke off matters only when the stream was not found, since the missing name may
    // lie in the part not walked. A stream found despite the error is still saved.
    if (walk.error) return unexpected(ntfs_text(walk.error->text()));
    return unexpected(ntfs_text("record has no " + quoted_text(req.stream_name) + " $DATA stream"));
  }
  auto content = ntfs::StreamContent::open(*ntfs, walk, *stream);
  if (!content) return unexpected(ntfs_text(content.error().text()));

  std::vector<outfile::MadeFolder> made;
  auto dest = outfile::create_destination_dir(req.dest_dir, &made);
  if (!dest) return unexpected(outfile::path_failure_text(req.dest_dir, dest.error()));
  const std::string wanted = sanitize_file_name(req.file_name + "." + req.stream_name);
  // Used in error texts only; the file itself is created, renamed and removed relative to the open
  // folder descriptor.
  const std::string path = (req.dest_dir.ends_with('/') ? req.dest_dir : req.dest_dir + "/") + wanted;
  // Written under a temporary name, given its name once complete and on the disk.
  auto partial = outfile::create_partial_file_at(dest->get(), wanted);
  if (!partial) {
    // The cleanup lambda below needs a partial file, so this branch undoes the folders by itself.
    dest->reset();
    outfile::remove_made_folders(made);
    return unexpected(outfile::path_failure_text(path, partial.error()));
  }

  // A failed save leaves nothing that could pass for the stream, nor a folder made for it.
  const auto failed = [&](std::string text) -> StreamSaveResult {
    partial->fd.reset();
    ::unlinkat(dest->get(), partial->name.c_str(), 0);
    dest->reset();
    outfile::remove_made_folders(made);
    return unexpected(std::move(text));
  };
  std::vector<uint8_t> piece(kPiece);
  uint64_t written = 0;
  for (;;) {
    auto got = content->read(volume, piece);
    if (!got) return failed(ntfs_text(got.error().text()));
    if (*got == 0) break;
    if (auto w = outfile::write_all(partial->fd.get(), std::span<const uint8_t>(piece.data(), *got)); !w) {
      return failed(EngineError::io(IoError::custom(IoKind::Other, outfile::path_failure_text(path, w.error()))).text());
    }
    written += *got;
  }
  // The sync comes before the rename, so the final name is not given to data still unwritten. The
  // || stops at the first failure, which leaves errno to that call.
  if (::fdatasync(partial->fd.get()) != 0 || partial->fd.close_checked() != 0) {
    return failed(outfile::path_failure_text(path, IoError::from_errno(errno)));
  }
  // Counting starts at 1, which tries the plain name; from 2 on numbered_name gives the
  // candidates, up to the attempt limit.
  auto named = outfile::rename_to_free_name_at(
      dest->get(), partial->name, [&](uint64_t n) { return n <= 1 ? wanted : outfile::numbered_name(wanted, n); }, 1,
      kMaxNameAttempts);
  if (!named) return failed(outfile::path_failure_text(path, named.error()));
  (void)platform::sync_folder(dest->get());
  return written;
}

StreamSaveResult recover_alternate_stream_worker(const VolumeSource& source, const StreamSaveRequest& req) {
  auto device = open_device_reader(source.device_path, source.size_bytes, source.base_offset);
  if (!device) return unexpected(device.error().text());
  return save_record_stream(*device, req);
}

}  // namespace kd
