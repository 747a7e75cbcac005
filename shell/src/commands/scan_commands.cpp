// Scan commands: scan a volume or a lost volume, and cancel a running scan.
// The scan runs on one blocking-pool thread at background priority; all its
// results travel as "scan-event" records, the answer is null or the failure
// text (already sent as an Error event).
#include <string>
#include <utility>

#include "commands/commands.h"
#include "device/device_reader.h"
#include "disk/lost_volume_ref.h"
#include "disk/volume_resolve.h"
#include "scan/scan_driver.h"
#include "found/scan_entry.h"

namespace kd::shell {
namespace {

// The blocking job of both scan commands.  A source that cannot be resolved
// fails the scan like a device that cannot be opened: Error, then the answer.
// A lost volume's scan lists its existing files too: none of them is
// reachable any more.
CommandResult scan_worker(EventSink& events, Result<VolumeSource> source, bool deep_scan,
                          const CancelFlag& cancel, bool include_existing) {
  if (!source) {
    std::string text = source.error().text();
    emit_scan_error(events, text);
    return unexpected(std::move(text));
  }
  auto r = run_scan(events, *source, deep_scan, cancel, include_existing);
  if (!r) return unexpected(std::move(r).error());
  return nullptr;
}

CancelFlag cleared_scan_flag(Invocation& inv) {
  CancelFlag flag = inv.app->scan_cancel();
  flag->store(false, std::memory_order_relaxed);
  return flag;
}

}  // namespace

void scan_disk(Invocation inv) {
  auto a = args_of(inv);
  auto path = a.text("volumePath");
  if (!path) return refuse(inv, path.error());
  auto deep = a.boolean("deepScan");
  if (!deep) return refuse(inv, deep.error());
  CancelFlag flag = cleared_scan_flag(inv);
  EventSink& events = inv.app->events();
  run_blocking(
      std::move(inv),
      [&events, path = std::move(*path), deep = *deep, flag]() -> CommandResult {
        return scan_worker(events, resolve_volume_source(path), deep, flag, /*include_existing=*/false);
      },
      JobPriority::Background);
}

void scan_lost_volume(Invocation inv) {
  auto a = args_of(inv);
  auto volume = a.get("volume", deserialize_lost_volume_ref);
  if (!volume) return refuse(inv, volume.error());
  auto deep = a.boolean("deepScan");
  if (!deep) return refuse(inv, deep.error());
  CancelFlag flag = cleared_scan_flag(inv);
  EventSink& events = inv.app->events();
  run_blocking(
      std::move(inv),
      [&events, ref = std::move(*volume), deep = *deep, flag]() -> CommandResult {
        return scan_worker(events, resolve_lost_volume_source(ref), deep, flag, /*include_existing=*/true);
      },
      JobPriority::Background);
}

void cancel_scan(Invocation inv) {
  inv.app->scan_cancel()->store(true, std::memory_order_relaxed);
  interrupt_read_rate_waits();
  inv.responder.resolve(nullptr);
}

}  // namespace kd::shell
