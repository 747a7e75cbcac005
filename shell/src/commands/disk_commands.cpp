// Disk and volume commands: enumeration, details and health, same-volume
// check, elevation, partition tables and the lost-volume search.
#include "commands/commands.h"
#include "disk/elevation.h"
#include "disk/enumeration.h"
#include "disk/lost_volumes.h"
#include "disk/partitions.h"
#include "disk/smart.h"
#include "disk/volume_resolve.h"
#include "volume_usage/volume_usage.h"

namespace kd::shell {

// Connects the page's disk commands to the disk code and turns what that returns into JSON
// answers. The listing, the details and the same-volume check return their result directly on the
// main thread, while the partition table and the lost-volume search go to a blocking-pool thread
// through run_blocking, which answers when the job ends. Arguments are read before any work
// starts, so a bad call is refused without touching a device.
CommandResult list_disks(App&, const CommandArgs&) {
  auto disks = list_physical_disks();
  if (!disks) return engine_error(disks.error());
  fill_unmounted_volume_usage(*disks);
  return Json(disk_list_json(*disks));
}

CommandResult disk_details(App&, const CommandArgs& a) {
  KD_TRY_ASSIGN(auto path, a.text("devicePath"));
  auto details = read_smart_health(path);
  if (!details) return unexpected(std::move(details).error());
  fill_unmounted_volume_usage(details->disk);
  return Json(disk_details_json(*details));
}

CommandResult is_same_volume(App&, const CommandArgs& a) {
  // The first failing argument ends the call, so one that lacks both keys is refused for
  // volumePath.
  KD_TRY_ASSIGN(auto volume, a.text("volumePath"));
  KD_TRY_ASSIGN(auto dest, a.text("destDir"));
  return Json(paths_share_volume(volume, dest));
}

// The leading ::kd:: is needed: a bare name would find this function in kd::shell, not the check
// in kd.
void requires_elevation(Invocation inv) { answer(inv, Json(::kd::requires_elevation())); }

void list_partitions(Invocation inv) {
  auto a = args_of(inv);
  auto path = a.text("devicePath");
  if (!path) return refuse(inv, path.error());
  run_blocking(std::move(inv), [path = *path]() -> CommandResult {
    auto parts = list_partitions_worker(path);
    if (!parts) return unexpected(std::move(parts).error());
    return Json(partitions_json(*parts));
  });
}

void find_lost_volumes(Invocation inv) {
  auto a = args_of(inv);
  auto path = a.text("devicePath");
  if (!path) return refuse(inv, path.error());
  // Taken before inv is moved away; the job uses this reference later from its own thread.
  EventSink& events = inv.app->events();
  run_blocking(std::move(inv), [path = *path, &events]() -> CommandResult {
    auto found = find_lost_volumes_worker(path, [&events](uint64_t done, uint64_t total) {
      OrderedJson p = OrderedJson::object();
      p["done"] = done;
      p["total"] = total;
      events.emit("lost-volume-progress", json_dump(p));
    });
    if (!found) return unexpected(std::move(found).error());
    return Json(lost_volume_candidates_json(*found));
  });
}

}  // namespace kd::shell
