// Recovery of a selection of found files into a destination folder.
#include <iostream>

#include "commands/commands.h"
#include "disk/lost_volume_ref.h"
#include "disk/volume_resolve.h"
#include "outfile/safe_write.h"
#include "recovery/recover_request.h"
#include "recovery/recovery_worker.h"

namespace kd::shell {

void recover_files(Invocation inv) {
  auto a = args_of(inv);
  auto volume_path = a.text("volumePath");
  if (!volume_path) return refuse(inv, volume_path.error());
  auto dest_dir = a.text("destDir");
  if (!dest_dir) return refuse(inv, dest_dir.error());
  auto files = a.get("files", read_recover_requests);
  if (!files) return refuse(inv, files.error());
  auto confirmed = a.boolean("confirmSameVolume");
  if (!confirmed) return refuse(inv, confirmed.error());
  auto lost = a.optional("lostVolume", deserialize_lost_volume_ref);
  if (!lost) return refuse(inv, lost.error());
  // Never taken against the program's working folder.
  if (auto refusal = outfile::relative_destination_refusal(*dest_dir)) return refuse(inv, *refusal);

  // Nothing to do: no check, no worker, no event, the cancel flag untouched.
  if (files->empty()) return inv.responder.resolve(0);

  auto source = resolve_command_source(*volume_path, *lost);
  if (!source) return refuse(inv, source.error().text());
  // By device identity; when it cannot be decided it counts as the same.
  if (destination_on_source(*volume_path, *lost, *dest_dir) && !*confirmed) {
    return refuse(inv, {"same_volume_confirmation_required", ErrorCode::SameVolumeUnconfirmed});
  }

  CancelFlag flag = inv.app->recovery_cancel();
  flag->store(false, std::memory_order_relaxed);
  EventSink& events = inv.app->events();
  run_blocking(
      std::move(inv),
      [&events, source = std::move(*source), dest = std::move(*dest_dir), files = std::move(*files),
       flag]() -> CommandResult {
        auto n = recover_files_worker(events, source, dest, files, flag, std::cerr);
        if (!n) return unexpected(std::move(n).error());
        return Json(*n);
      },
      JobPriority::Background);
}

}  // namespace kd::shell
