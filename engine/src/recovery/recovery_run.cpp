#include "recovery/recovery_run.h"

#include <algorithm>
#include <limits>
#include <map>
#include <ostream>

#include "outfile/safe_write.h"
#include "recovery/output_names.h"
#include "recovery/output_placement.h"
#include "recovery/recovery_event.h"
#include "repair/repair_file.h"
#include "repair/repair_kind.h"

namespace kd {
namespace {

// A recovered SQLite database waiting for the log pass.
struct DeferredDatabase {
  std::vector<std::string> folders;  // below the destination
  std::string folder_key;
  std::string request_name;
  std::string name;
  std::string full_path;
  bool original_kept = false;
};

uint32_t clamp_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// Enters the database's folder again (never through a link) and runs the
// pass, with the log this run recovered for it when there is one: its output
// name may have got another number than the database's.
RepairNote deferred_pass(const outfile::UniqueFd& dest, const DeferredDatabase& d, std::string_view wal_name) {
  outfile::UniqueFd dir;
  for (const std::string& f : d.folders) {
    auto sub = outfile::open_subdir_at(dir ? dir.get() : dest.get(), f);
    if (!sub) return {};
    dir = std::move(*sub);
  }
  return repair_sqlite_with_wal_at(dir ? dir.get() : dest.get(), d.name, d.original_kept, wal_name);
}

}  // namespace

IoResult<void> OutputFile::write(std::span<const uint8_t> bytes) {
  KD_TRY(outfile::write_all(fd_, bytes));
  written_ += bytes.size();
  return {};
}

uint32_t run_recovery(EventSink& sink, const std::string& dest_path, const outfile::UniqueFd& dest,
                      const std::vector<RecoverRequest>& files, const CancelFlag& cancel, FileReader& reader,
                      std::ostream& diagnostics) {
  UsedNameRegistry registry;
  std::vector<DeferredDatabase> deferred;
  // (folder key, the request's name) to the output name, for the log pass.
  std::map<std::pair<std::string, std::string>, std::string> written;
  uint32_t succeeded = 0, failed = 0;
  const uint32_t total = clamp_u32(files.size());

  for (size_t position = 0; position < files.size(); ++position) {
    if (is_cancelled(cancel)) break;
    const RecoverRequest& req = files[position];
    const std::string name = req.name.empty() ? "recovered_" + std::to_string(req.record_number) : req.name;
    const OutputLocation loc = output_location(req.path, name, is_carved(req.source));

    auto placed = place_output_file(dest, dest_path, registry, loc);
    if (!placed) {
      emit_recovery_event(sink, RecoveryFileFailed{req.record_number, placed.error().name, placed.error().error});
      ++failed;
    } else {
      OutputFile out(placed->file.get());
      CopyResult copied = reader.copy(req, out);
      if (copied && placed->file.close_checked() != 0) {
        copied = unexpected(EngineError::io(IoError::from_errno(errno)).text());
      }
      placed->file.reset();
      if (!copied) {
        // The partly written file stays as it is: nothing recovered is removed.
        emit_recovery_event(sink, RecoveryFileFailed{req.record_number, placed->shown_name, copied.error()});
        ++failed;
      } else {
        RepairNote note = repair_recovered_file_at(placed->dir.get(), placed->name, req.name);
        const std::string key = folder_key(loc.relative_folder());
        if (repair_kind_for_name(req.name) == RepairKind::Sqlite) {
          deferred.push_back({loc.folders, key, req.name, placed->name, placed->full_path, note.kept_original});
        }
        if (!req.name.empty()) written.emplace(std::make_pair(key, req.name), placed->name);
        emit_recovery_event(sink, RecoveryFileDone{req.record_number, placed->shown_name, *copied, note.note});
        ++succeeded;
      }
    }
    emit_recovery_event(sink, RecoveryProgress{clamp_u32(position + 1), total});
  }

  // After the last file (also after a cancel): a log recovered later in the
  // run than its database lies beside it by now.
  for (const DeferredDatabase& d : deferred) {
    const auto wal = written.find({d.folder_key, d.request_name + "-wal"});
    const RepairNote note = deferred_pass(dest, d, wal == written.end() ? std::string_view() : wal->second);
    if (note.note) diagnostics << "[recover] " << d.full_path << ": " << *note.note << "\n" << std::flush;
  }
  emit_recovery_event(sink, RecoveryFinished{succeeded, failed});
  return succeeded;
}

}  // namespace kd
