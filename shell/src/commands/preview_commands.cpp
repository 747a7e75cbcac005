// Previews, alternate data streams and file-type icons.
#include "commands/commands.h"
#include "disk/lost_volume_ref.h"
#include "disk/volume_resolve.h"
#include "outfile/safe_write.h"
#include "preview/file_type_icon.h"
#include "preview/ntfs_streams.h"
#include "preview/preview_read.h"
#include "preview/stream_save.h"
#include "recovery/recover_request.h"

namespace kd::shell {

void get_file_preview(Invocation inv) {
  auto a = args_of(inv);
  auto volume_path = a.text("volumePath");
  if (!volume_path) return refuse(inv, volume_path.error());
  PreviewRequest req;
  // Arguments are checked one at a time and the first bad one answers the call, so the order of
  // these checks decides which error the page sees when several are wrong.
  auto record = a.u64("recordNumber");
  if (!record) return refuse(inv, record.error());
  auto size = a.u64("size");
  if (!size) return refuse(inv, size.error());
  auto name = a.text("name");
  if (!name) return refuse(inv, name.error());
  auto source_kind = a.get("source", read_file_source);
  if (!source_kind) return refuse(inv, source_kind.error());
  // An absent key and an explicit null both pass as no lost volume; a value of the wrong shape is
  // refused.
  auto lost = a.optional("lostVolume", deserialize_lost_volume_ref);
  if (!lost) return refuse(inv, lost.error());
  // The box the page shows the preview in (device pixels), both or neither:
  // a photo larger than it is sent scaled to it.
  auto max_width = a.optional("maxWidth", read_u64);
  if (!max_width) return refuse(inv, max_width.error());
  auto max_height = a.optional("maxHeight", read_u64);
  if (!max_height) return refuse(inv, max_height.error());
  req = {*record, *size, std::move(*name), *source_kind};
  std::optional<PreviewBox> box;
  // The outer dereference takes the parsed argument, the inner one the value the page may have
  // left out. With one side alone, say maxWidth 800 and no maxHeight, box stays empty and the
  // worker gets no size to fit.
  if (*max_width && *max_height) box = clamp_preview_box(**max_width, **max_height);

  // The volume is looked up on the worker too: the disk facts read loop
  // devices, and one stuck in a read must not hold up the window.
  run_blocking(std::move(inv), [path = std::move(*volume_path), lost = std::move(*lost), req = std::move(req),
                                box]() -> CommandResult {
    auto source = resolve_command_source(path, lost);
    if (!source) return engine_error(source.error());
    auto r = get_file_preview_worker(*source, req, box);
    // Three outcomes: a refusal when the worker fails, null when it has no preview to give, as for
    // a record reused since the scan, and otherwise the preview itself.
    if (!r) return unexpected(std::move(r).error());
    if (!*r) return Json(nullptr);
    return Json(std::move(**r));
  });
}

void list_streams(Invocation inv) {
  auto a = args_of(inv);
  auto volume_path = a.text("volumePath");
  if (!volume_path) return refuse(inv, volume_path.error());
  auto record = a.u64("recordNumber");
  if (!record) return refuse(inv, record.error());
  auto lost = a.optional("lostVolume", deserialize_lost_volume_ref);
  if (!lost) return refuse(inv, lost.error());

  run_blocking(std::move(inv), [path = std::move(*volume_path), lost = std::move(*lost), record = *record]() -> CommandResult {
    // Resolved on the worker for the same reason as in get_file_preview: a stuck device must not
    // hold up the window.
    auto source = resolve_command_source(path, lost);
    if (!source) return engine_error(source.error());
    auto r = list_streams_worker(*source, record);
    if (!r) return unexpected(std::move(r).error());
    return Json(stream_list_json(*r));
  });
}

void recover_alternate_stream(Invocation inv) {
  auto a = args_of(inv);
  auto volume_path = a.text("volumePath");
  if (!volume_path) return refuse(inv, volume_path.error());
  StreamSaveRequest req;
  auto record = a.u64("recordNumber");
  if (!record) return refuse(inv, record.error());
  auto file_name = a.text("fileName");
  if (!file_name) return refuse(inv, file_name.error());
  auto stream_name = a.text("streamName");
  if (!stream_name) return refuse(inv, stream_name.error());
  auto dest_dir = a.text("destDir");
  if (!dest_dir) return refuse(inv, dest_dir.error());
  auto lost = a.optional("lostVolume", deserialize_lost_volume_ref);
  if (!lost) return refuse(inv, lost.error());
  auto confirmed = a.boolean("confirmSameVolume");
  if (!confirmed) return refuse(inv, confirmed.error());
  if (auto refusal = outfile::relative_destination_refusal(*dest_dir)) return refuse(inv, *refusal);
  req = {*record, std::move(*file_name), std::move(*stream_name), std::move(*dest_dir)};

  // The empty name means the file's main data stream. It is tested before the volume is resolved,
  // so a request for it gets this answer even when the volume is unknown or the destination would
  // need confirmation.
  if (req.stream_name.empty()) return refuse(inv, std::string(kDefaultStreamRefusal));
  // The source and the same-volume check read the machine's storage once.
  const platform::StorageReading reading;
  // Unlike the preview and the stream list, this resolves before the job starts, because the
  // same-volume check below needs the source and must answer before anything is written. The
  // worker then reuses the resolved source.
  auto source = resolve_command_source(*volume_path, *lost);
  if (!source) return refuse(inv, source.error());
  // By device identity; when it cannot be decided it counts as the same.
  if (!*confirmed && destination_on_source(*source, *lost, req.dest_dir)) {
    return refuse(inv, {"same_volume_confirmation_required", ErrorCode::SameVolumeUnconfirmed});
  }
  run_blocking(std::move(inv), [source = std::move(*source), req = std::move(req)]() -> CommandResult {
    auto r = recover_alternate_stream_worker(source, req);
    if (!r) return unexpected(std::move(r).error());
    return Json(*r);
  });
}

void get_file_type_icon(Invocation inv) {
  // No worker is used here: inv is never moved, so its responder is still there for either answer
  // below.
  auto extension = args_of(inv).text("extension");
  if (!extension) return refuse(inv, extension.error());
  auto url = file_type_icon_data_url(*extension);
  // Having no icon is an ordinary result, resolved as null rather than refused.
  if (!url) return inv.responder.resolve(nullptr);
  inv.responder.resolve(Json(std::move(*url)));
}

}  // namespace kd::shell
