// Forensic acquisition, audit-log check and acquisition report commands.
#include <atomic>
#include <filesystem>

#include "commands/commands.h"
#include "device/device_reader.h"
#include "disk/enumeration.h"
#include "disk/volume_resolve.h"
#include "forensics/acquisition.h"
#include "forensics/audit_log.h"
#include "forensics/case_checks.h"
#include "forensics/image_rehash.h"
#include "forensics/records_read.h"
#include "forensics/report.h"
#include "volume_open/file_system_table.h"

namespace kd::shell {
namespace {

// The text answer of a command that gives one JSON value built elsewhere.
CommandResult json_answer(const std::string& text) {
  auto v = json_parse_strict(text);
  if (!v) return unexpected("internal error: " + v.error());
  return std::move(v).value();
}

const Rejection kLengthUnknown{"source_length_unknown", ErrorCode::SourceLengthUnknown};
const Rejection kDestinationOnSource{"destination_on_source_medium", ErrorCode::DestinationOnSource};

// Paths the page sends are taken as they are: a relative one would be read
// against this program's working folder, which the user never chose.
bool is_absolute(const std::string& path) { return std::filesystem::path(path).is_absolute(); }

// Each cancel_acquisition moves this on; a run stops when it moved since the
// run started, so a cancel never reaches an acquisition started after it.
std::atomic<uint64_t> g_acquisition_cancels{0};

// The disk the source is, or holds the source as one of its volumes, from
// the disk list as it is now; nothing when the list has no such disk.
// whole_disk: the source is every byte of that disk; one_volume: the disk
// holds one file system over all of it, no partition table.
struct SourceDiskOf {
  forensics::SourceDisk disk;
  bool whole_disk = false;
  bool one_volume = false;
};
std::optional<SourceDiskOf> source_disk_of(const VolumeSource& source) {
  auto disks = list_physical_disks();
  if (!disks) return std::nullopt;
  for (const DiskInfo& d : *disks) {
    const bool is_disk = d.device_path == source.device_path;
    bool match = is_disk, one_volume = false;
    for (const auto& v : d.volumes) {
      match = match || v.volume_path == source.device_path;
      one_volume = one_volume || v.volume_path == d.device_path;
    }
    if (!match) continue;
    return SourceDiskOf{
        forensics::SourceDisk{d.model, d.serial, d.size_bytes, d.logical_sector_size, d.physical_sector_size},
        is_disk && source.base_offset == 0 && source.size_bytes == d.size_bytes, one_volume};
  }
  return std::nullopt;
}

// Where the backup copy of the boot sector lies that the volume's file
// system is recognised by, when its first sector is damaged.  Not asked of a
// whole disk with a partition table: its first sector is the table, and the
// last sector of a partition that ends with the disk is no copy of the
// disk's own.
std::optional<uint64_t> boot_sector_backup_of(const VolumeSource& source) {
  auto reader = open_device_reader(source.device_path, source.size_bytes, source.base_offset);
  if (!reader) return std::nullopt;
  if (auto backup = recognise_volume_backup(*reader)) return backup->offset;
  return std::nullopt;
}

}  // namespace

CommandResult cancel_acquisition(App&, const CommandArgs&) {
  g_acquisition_cancels.fetch_add(1, std::memory_order_relaxed);
  interrupt_read_rate_waits();
  return nullptr;
}

void forensic_acquire(Invocation inv) {
  auto a = args_of(inv);
  auto req = a.get("request", forensics::read_acquire_request);
  if (!req) return refuse(inv, req.error());
  if (!is_absolute(req->dest_dir)) {
    return refuse(inv, "the destination folder must be an absolute path: " + req->dest_dir);
  }
  // The case first, then the source and the guard; nothing is written
  // before the job starts.
  if (auto missing = forensics::missing_case_field(req->case_info)) return refuse(inv, *missing);
  VolumeSource source;
  if (req->lost_volume) {
    // The disk must be a known one and the volume must lie within it.
    auto s = resolve_lost_volume_source(*req->lost_volume);
    if (!s) return refuse(inv, s.error());
    if (path_on_device(req->lost_volume->device_path, req->dest_dir)) return refuse(inv, kDestinationOnSource);
    source = std::move(s).value();
  } else {
    // A path that names no known volume has no length to image.
    auto s = resolve_volume_source(req->volume_path);
    if (!s) return refuse(inv, kLengthUnknown);
    if (paths_share_volume(req->volume_path, req->dest_dir)) return refuse(inv, kDestinationOnSource);
    source = std::move(s).value();
  }
  if (source.size_bytes == 0) return refuse(inv, kLengthUnknown);

  EventSink& events = inv.app->events();
  const uint64_t cancels_at_start = g_acquisition_cancels.load(std::memory_order_relaxed);
  run_blocking(std::move(inv), [r = std::move(req).value(), source, &events, cancels_at_start]() -> CommandResult {
    forensics::AcquisitionEnv env;
    env.events = &events;
    env.cancelled = [cancels_at_start] {
      return g_acquisition_cancels.load(std::memory_order_relaxed) != cancels_at_start;
    };
    bool table = false;
    if (auto d = source_disk_of(source)) {
      env.source_disk = d->disk;
      env.whole_disk = d->whole_disk;
      table = d->whole_disk && !d->one_volume;
    }
    if (!table) env.boot_sector_backup = boot_sector_backup_of(source);
    auto m = forensics::run_acquisition(env, r.dest_dir, r.case_info, source);
    if (!m) return unexpected(m.error());
    return json_answer(forensics::manifest_compact_json(*m));
  });
}

void forensic_verify_log(Invocation inv) {
  auto a = args_of(inv);
  auto path = a.text("logPath");
  if (!path) return refuse(inv, path.error());
  if (!is_absolute(*path)) return refuse(inv, "the log path must be an absolute path: " + *path);
  run_blocking(std::move(inv), [p = std::move(path).value()]() -> CommandResult {
    auto v = forensics::audit_log_verdict(p);
    if (!v) return unexpected(v.error().text());
    return json_answer(v->to_json());
  });
}

void forensic_report(Invocation inv) {
  auto a = args_of(inv);
  auto path = a.text("manifestPath");
  if (!path) return refuse(inv, path.error());
  // An empty path names no manifest at all (the report says so itself).
  if (!path->empty() && !is_absolute(*path)) {
    return refuse(inv, "the manifest path must be an absolute path: " + *path);
  }
  run_blocking(std::move(inv), [p = std::move(path).value()]() -> CommandResult {
    auto r = forensics::write_acquisition_report(p);
    if (!r) return unexpected(r.error());
    return Json(*r);
  });
}

void forensic_rehash_image(Invocation inv) {
  auto a = args_of(inv);
  auto path = a.text("manifestPath");
  if (!path) return refuse(inv, path.error());
  if (!is_absolute(*path)) return refuse(inv, "the manifest path must be an absolute path: " + *path);
  EventSink& events = inv.app->events();
  run_blocking(std::move(inv), [p = std::move(path).value(), &events]() -> CommandResult {
    auto r = forensics::rehash_image(p, [&events](uint64_t done, uint64_t total) {
      events.emit(forensics::kProgressEvent, forensics::progress_json(done, total, "rehash", 0));
    });
    if (!r) return unexpected(r.error());
    return json_answer(forensics::rehash_json(*r));
  });
}

}  // namespace kd::shell
