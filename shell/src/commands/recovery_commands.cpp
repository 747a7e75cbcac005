// Recovery of a selection of found files into a destination folder.
#include <iostream>

#include "commands/commands.h"
#include "disk/lost_volume_ref.h"
#include "disk/volume_resolve.h"
#include "outfile/safe_write.h"
#include "recovery/recover_request.h"
#include "recovery/request_source.h"
#include "recovery/recovery_worker.h"

namespace kd::shell {

void recover_files(Invocation inv) {
  auto a = args_of(inv);
  auto volume_path = a.text("volumePath");
  if (!volume_path) return refuse(inv, volume_path.error());
  auto dest_dir = a.text("destDir");
  if (!dest_dir) return refuse(inv, dest_dir.error());
  // A large list came as text: it is read file by file as the run goes
  // (an item that is not a file to recover fails alone); a small one is
  // read whole now, and any bad item refuses the call.
  const DeferredArray* files_text = a.deferred("files");
  CommandArgs::Result<std::vector<RecoverRequest>> files = std::vector<RecoverRequest>();
  if (!files_text) files = a.get("files", read_recover_requests);
  if (!files) return refuse(inv, files.error());
  const size_t count = files_text ? files_text->size() : files->size();
  if (count > kMaxRecoverFiles) {
    return refuse(inv, {invalid_args_text("files", inv.name,
                                          "invalid length " + std::to_string(count) + ", expected at most " +
                                              std::to_string(kMaxRecoverFiles) + " elements"),
                        ErrorCode::InvalidArgument});
  }
  auto confirmed = a.boolean("confirmSameVolume");
  if (!confirmed) return refuse(inv, confirmed.error());
  auto lost = a.optional("lostVolume", deserialize_lost_volume_ref);
  if (!lost) return refuse(inv, lost.error());
  // Never taken against the program's working folder.
  if (auto refusal = outfile::relative_destination_refusal(*dest_dir)) return refuse(inv, *refusal);

  // Nothing to do: no check, no worker, no event, the cancel flag untouched.
  if (count == 0) return inv.responder.resolve(0);

  // The source and the same-volume check read the machine's storage once.
  const platform::StorageReading reading;
  auto source = resolve_command_source(*volume_path, *lost);
  if (!source) return refuse(inv, source.error());
  // By device identity; when it cannot be decided it counts as the same.
  if (!*confirmed && destination_on_source(*source, *lost, *dest_dir)) {
    return refuse(inv, {"same_volume_confirmation_required", ErrorCode::SameVolumeUnconfirmed});
  }

  CancelFlag flag = inv.app->recovery_cancel();
  flag->store(false, std::memory_order_relaxed);
  EventSink& events = inv.app->events();
  // The text the list is read from lives as long as the call.
  std::shared_ptr<const DeferredArrays> text = inv.deferred;
  run_blocking(
      std::move(inv),
      [&events, source = std::move(*source), dest = std::move(*dest_dir), files = std::move(*files), files_text,
       text = std::move(text), flag]() -> CommandResult {
        Expected<uint32_t, std::string> n = unexpected(std::string());
        if (files_text) {
          RecoverRequestText items(*files_text);
          n = recover_files_worker(events, source, dest, items, flag, std::cerr);
        } else {
          n = recover_files_worker(events, source, dest, files, flag, std::cerr);
        }
        if (!n) return unexpected(std::move(n).error());
        return Json(*n);
      },
      JobPriority::Background);
}

}  // namespace kd::shell
