#include "recovery/recovery_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <ostream>

#include "device/device_reader.h"
#include "outfile/safe_write.h"
#include "recovery/output_names.h"
#include "recovery/output_placement.h"
#include "recovery/read_ahead_plan.h"
#include "recovery/recovery_event.h"
#include "repair/repair_file.h"
#include "repair/repair_kind.h"

namespace kd {
namespace {

// A recovered SQLite database waiting for the log pass; its FileDone is
// sent after it.
struct DeferredDatabase {
  std::vector<std::string> folders;  // below the destination
  std::string folder_key;
  std::string relative_folder;
  std::string request_name;
  std::string name;
  std::string full_path;
  RepairNote first;  // the first pass's note
  RecoveryFileDone done;
  std::optional<std::array<timespec, 2>> times;
};

uint32_t clamp_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

std::string join_rel(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// The recorded times of a request for futimens, or none (carved files keep
// the time of recovery, and so does a request without times).
std::optional<std::array<timespec, 2>> recorded_times(const RecoverRequest& req) {
  if (is_carved(req.source) || (!req.modified && !req.accessed)) return std::nullopt;
  std::array<timespec, 2> ts{};
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_nsec = UTIME_OMIT;
  if (req.accessed) ts[0] = {static_cast<time_t>(*req.accessed), 0};
  if (req.modified) ts[1] = {static_cast<time_t>(*req.modified), 0};
  return ts;
}

// Gives the file its times again after a rewrite under its name; a failure
// to set times is not a failure of the file.
void restore_times_at(int dirfd, const std::string& name, const std::optional<std::array<timespec, 2>>& ts) {
  if (ts) (void)::utimensat(dirfd, name.c_str(), ts->data(), AT_SYMLINK_NOFOLLOW);
}

// Enters the database's folder again (never through a link) and runs the
// pass, with the log this run recovered for it when there is one: its output
// name may have got another number than the database's.
RepairNote deferred_pass(const platform::UniqueFd& dest, const DeferredDatabase& d, std::string_view wal_name) {
  platform::UniqueFd dir;
  for (const std::string& f : d.folders) {
    auto sub = outfile::open_subdir_at(dir ? dir.get() : dest.get(), f);
    if (!sub) return {};
    dir = std::move(*sub);
  }
  const int fd = dir ? dir.get() : dest.get();
  RepairNote note = repair_sqlite_with_wal_at(fd, d.name, d.first.kept_original, wal_name);
  if (note.rewritten) restore_times_at(fd, d.name, d.times);
  return note;
}

// The file systems the run wrote to, each flushed once before Finished.
class WrittenFileSystems {
 public:
  // dirfd: a folder written to, on the file system `device`.
  void add(dev_t device, int dirfd) {
    for (const auto& f : seen_) {
      if (f.first == device) return;
    }
    platform::UniqueFd dup(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (dup) seen_.emplace_back(device, std::move(dup));
  }
  // syncfs writes back every file and folder of the file system, so the
  // files reported done are on disk, in one call instead of one per file.
  // Gives the first failure's text.
  std::optional<std::string> flush(const std::string& dest_path, std::ostream& diagnostics,
                                   int (*flush_file_system)(int fd)) {
    std::optional<std::string> failure;
    for (const auto& f : seen_) {
      if (flush_file_system(f.second.get()) != 0) {
        const std::string why = IoError::from_errno(errno).text();
        diagnostics << "[recover] " << dest_path << ": flushing the recovered files failed: " << why << "\n"
                    << std::flush;
        if (!failure) failure = why;
      }
    }
    return failure;
  }

 private:
  std::vector<std::pair<dev_t, platform::UniqueFd>> seen_;
};

}  // namespace

IoResult<void> OutputFile::write(std::span<const uint8_t> bytes) {
  KD_TRY(outfile::write_all(fd_, bytes));
  written_ += bytes.size();
  if (written_ - writeback_from_ >= kWritebackStep) {
    // Only starts the writeback; durability comes from the flush at the end.
    (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from_), static_cast<off_t>(written_ - writeback_from_),
                            SYNC_FILE_RANGE_WRITE);
    writeback_from_ = written_;
  }
  return {};
}

Expected<uint32_t, std::string> run_recovery(EventSink& sink, const std::string& dest_path,
                                             const platform::UniqueFd& dest, const std::vector<RecoverRequest>& files,
                                             const CancelFlag& cancel, FileReader& reader, std::ostream& diagnostics,
                                             int (*flush_file_system)(int fd)) {
  UsedNameRegistry registry;
  std::vector<DeferredDatabase> deferred;
  // (folder key, the request's name) to the output name, for the log pass.
  std::map<std::pair<std::string, std::string>, std::string> written;
  WrittenFileSystems filesystems;
  OutputFolders folders(dest, dest_path);
  ReadAheadPlan ahead(
      files, ReadAheadPlan::window_for_limit(scan_speed_limit(), reader.read_ahead_data_files()),
      [&reader](const RecoverRequest& r, ReadAheadPlan::ReadAhead what, std::vector<VolumeRange>& out) {
        reader.read_ahead_ranges(r, what, out);
      },
      [&reader](const VolumeRange& v) { reader.read_ahead(v); });
  uint32_t succeeded = 0, failed = 0;
  const uint32_t total = clamp_u32(files.size());

  for (size_t position = 0; position < files.size(); ++position) {
    if (is_cancelled(cancel)) break;
    ahead.before(position);
    const RecoverRequest& req = files[position];
    const std::string name = req.name.empty() ? "recovered_" + std::to_string(req.record_number) : req.name;
    const OutputLocation loc = output_location(req.path, name, is_carved(req.source));
    bool stop = false;
    auto fail = [&](RecoveryFileFailed ev) {
      emit_recovery_event(sink, ev);
      ++failed;
      // A failure may be the destination going away: then every later file
      // would fail the same way.
      if (auto why = outfile::destination_unusable(dest.get(), dest_path)) {
        diagnostics << "[recover] stopped: " << *why << "\n" << std::flush;
        stop = true;
      }
    };

    auto placed = place_output_file(folders, registry, loc);
    if (!placed) {
      fail(RecoveryFileFailed{req.record_number, placed.error().name, placed.error().error});
    } else {
      const int dir = placed->dir;
      OutputFile out(placed->file.get());
      (void)reader.take_unreadable_bytes();
      CopyResult copied = reader.copy(req, out);
      const uint64_t unreadable = reader.take_unreadable_bytes();
      const auto times = recorded_times(req);
      if (copied && times) (void)::futimens(placed->file.get(), times->data());
      if (copied && placed->file.close_checked() != 0) {
        copied = unexpected(EngineError::io(IoError::from_errno(errno)).text());
      }
      placed->file.reset();
      // Written into a folder removed meanwhile: not on disk at all.
      if (copied && outfile::folder_removed(dir)) {
        copied = unexpected(std::string("the folder it was written into was removed"));
      }
      if (!copied) {
        // Nothing that could pass for the recovered file stays under its name.
        ::unlinkat(dir, placed->name.c_str(), 0);
        fail(RecoveryFileFailed{req.record_number, placed->shown_name, copied.error()});
      } else if (unreadable > 0) {
        auto kept = outfile::rename_to_incomplete_at(dir, placed->name);
        const std::string rel = loc.relative_folder();
        const std::string what = std::to_string(unreadable) + " of " + std::to_string(*copied) +
                                 " bytes could not be read (unreadable sectors)";
        if (!kept) {
          ::unlinkat(dir, placed->name.c_str(), 0);
          fail(RecoveryFileFailed{req.record_number, placed->shown_name,
                                  what + "; keeping the readable bytes failed: " + kept.error().text()});
        } else {
          fail(RecoveryFileFailed{req.record_number, placed->shown_name,
                                  what + "; the readable bytes are kept, the unreadable ones zero-filled",
                                  join_rel(rel, *kept), unreadable});
          filesystems.add(placed->dir_device, dir);
        }
      } else {
        RepairNote note = repair_recovered_file_at(dir, placed->name, req.name);
        if (note.rewritten) restore_times_at(dir, placed->name, times);
        const std::string key = folder_key(loc.relative_folder());
        if (!req.name.empty()) written.emplace(std::make_pair(key, req.name), placed->name);
        filesystems.add(placed->dir_device, dir);
        RecoveryFileDone done{req.record_number, placed->shown_name, *copied, note.note};
        done.cut_short = *copied < req.size && reader.copies_request_size(req);
        if (repair_kind_for_name(req.name) == RepairKind::Sqlite) {
          deferred.push_back({loc.folders, key, loc.relative_folder(), req.name, placed->name, placed->full_path,
                              std::move(note), std::move(done), times});
        } else {
          emit_recovery_event(sink, done);
        }
        ++succeeded;
      }
    }
    emit_recovery_event(sink, RecoveryProgress{clamp_u32(position + 1), total});
    if (stop) break;
  }

  // After the last file (also after a cancel): a log recovered later in the
  // run than its database lies beside it by now.
  for (DeferredDatabase& d : deferred) {
    const auto wal = written.find({d.folder_key, d.request_name + "-wal"});
    const RepairNote note = deferred_pass(dest, d, wal == written.end() ? std::string_view() : wal->second);
    if (note.note) diagnostics << "[recover] " << d.full_path << ": " << *note.note << "\n" << std::flush;
    if (note.note) d.done.repair = note.note;
    if (note.wal_replayed) {
      d.done.wal_replayed = true;
      const std::optional<std::string>& kept = note.kept_name ? note.kept_name : d.first.kept_name;
      if (kept) d.done.kept_as = join_rel(d.relative_folder, *kept);
    }
    emit_recovery_event(sink, d.done);
  }
  const auto flush_failure = filesystems.flush(dest_path, diagnostics, flush_file_system);
  emit_recovery_event(sink, RecoveryFinished{succeeded, failed});
  if (flush_failure) {
    return unexpected("the recovered files could not be flushed to " + dest_path + ": " + *flush_failure +
                      "; files reported saved may not all be on the disk");
  }
  return succeeded;
}

}  // namespace kd
