#include "recovery/recovery_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>
#include <deque>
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

// A batch of written files is flushed and named once it holds this many
// files, bytes or folders, or has waited this long; the first file of a run
// at once.  A batch of a few files is flushed file by file (cheap, and not
// held up by what others have written to the same file system); a larger
// one with one flush of its file system.
constexpr size_t kBatchFiles = 4096;
constexpr uint64_t kBatchBytes = uint64_t{256} << 20;
constexpr size_t kBatchFolders = 64;
constexpr auto kBatchTime = std::chrono::milliseconds(250);
constexpr size_t kFlushFileByFile = 8;

// A recovered SQLite database waiting for the log pass; its FileDone is
// sent after it.
struct DeferredDatabase {
  std::vector<std::string> folders;  // below the destination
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

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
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

// The file systems the run gave names in, each flushed once before
// Finished, so that the names are on the disk too.
class NamedFileSystems {
 public:
  void add(dev_t device, int dirfd) {
    for (const auto& f : seen_) {
      if (f.first == device) return;
    }
    platform::UniqueFd dup(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (dup) seen_.emplace_back(device, std::move(dup));
  }
  // The first failure's text, if any.
  std::optional<std::string> flush(int (*flush_file_system)(int)) {
    std::optional<std::string> failure;
    for (const auto& f : seen_) {
      if (flush_file_system(f.second.get()) != 0 && !failure) failure = IoError::from_errno(errno).text();
    }
    return failure;
  }

 private:
  std::vector<std::pair<dev_t, platform::UniqueFd>> seen_;
};

// The request's files read a little ahead of the one being copied, for the
// read-ahead hints; each is taken out when its turn comes.
class RequestWindow {
 public:
  explicit RequestWindow(RecoverRequestSource& source) : source_(source) {}
  // File i (not taken yet), or null when it cannot be read.
  const RecoverRequest* peek(size_t i) {
    while (first_ + ahead_.size() <= i) {
      auto item = source_.next();
      if (!item) return nullptr;
      ahead_.push_back(std::move(*item));
    }
    const ReadResult<RecoverRequest>& r = ahead_[i - first_];
    return r ? &*r : nullptr;
  }
  // The next file, or nullopt after the last.
  std::optional<ReadResult<RecoverRequest>> take() {
    ++first_;
    if (ahead_.empty()) return source_.next();
    ReadResult<RecoverRequest> r = std::move(ahead_.front());
    ahead_.pop_front();
    return r;
  }

 private:
  RecoverRequestSource& source_;
  std::deque<ReadResult<RecoverRequest>> ahead_;
  size_t first_ = 0;
};

// A file of the request that has been dealt with and whose events wait for
// its batch: failed already, or written under its temporary name, waiting
// for the flush that lets it take its name.
struct Slot {
  uint32_t position = 0;  // from 1
  std::optional<RecoveryFileFailed> failed;
  // A written file:
  std::shared_ptr<OutputDir> dir;
  std::string temp;    // its temporary name in dir
  std::string wanted;  // its safe name
  std::vector<std::string> folders;
  RecoverRequest req;
  uint64_t bytes = 0;
  uint64_t unreadable = 0;
  bool cut_short = false;
  std::optional<std::array<timespec, 2>> times;
};

class Run {
 public:
  Run(EventSink& sink, const std::string& dest_path, const platform::UniqueFd& dest, RecoverRequestSource& files,
      const CancelFlag& cancel, FileReader& reader, std::ostream& diagnostics, FlushCalls flush)
      : sink_(sink),
        dest_path_(dest_path),
        dest_(dest),
        cancel_(cancel),
        flush_(flush),
        total_(clamp_u32(files.size())),
        files_(files),
        reader_(reader),
        folders_(dest, dest_path),
        window_(files),
        ahead_(
            [this](size_t i) {
              copier_.assume();  // the plan asks from the copying thread
              return window_.peek(i);
            }, files.size(),
            ReadAheadPlan::window_for_limit(scan_speed_limit(), reader.read_ahead_data_files()),
            [&reader](const RecoverRequest& r, ReadAheadPlan::ReadAhead what, std::vector<VolumeRange>& out) {
              reader.read_ahead_ranges(r, what, out);
            },
            [&reader](const VolumeRange& v) { reader.read_ahead(v); }),
        diagnostics_(diagnostics) {}

  Expected<uint32_t, std::string> go() {
    copier_.assume();
    // The files written are flushed and named on a thread of their own, a
    // batch at a time, while this one copies on: a flush that waits for
    // the disk (and for what others wrote to it) holds up no copy.  Every
    // file's events are sent from there, in request order.
    std::thread namer([this] { name_batches(); });
    for (size_t position = 0; position < files_.size(); ++position) {
      if (is_cancelled(cancel_)) break;
      // A file written where the user can no longer find it is not saved:
      // the run stops as soon as the destination no longer leads there.
      if (auto why = outfile::destination_gone(dest_.get(), dest_path_)) {
        stop(*why);
        break;
      }
      ahead_.before(position);
      auto item = window_.take();
      if (!item) break;
      remove_emptied();
      write_file(position, std::move(*item));
      if (batch_due()) hand_over(batch_full());
      if (stopped_.load(std::memory_order_acquire)) break;
    }
    hand_over(true);  // what is left; after a stop, its files are failed
    {
      MutexLock lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    namer.join();
    namer_.assume();  // its fields are this thread's now
    remove_emptied();

    // After the last file (also after a cancel): a log recovered later in the
    // run than its database lies beside it by now.
    for (DeferredDatabase& d : deferred_) {
      const auto wal = wal_names_.find({d.relative_folder, d.request_name + "-wal"});
      const RepairNote note = deferred_pass(dest_, d, wal == wal_names_.end() ? std::string_view() : wal->second);
      if (note.note) diagnose(d.full_path + ": " + *note.note);
      if (note.note) d.done.repair = note.note;
      if (note.wal_replayed) {
        d.done.wal_replayed = true;
        const std::optional<std::string>& kept = note.kept_name ? note.kept_name : d.first.kept_name;
        if (kept) d.done.kept_as = join_rel(d.relative_folder, *kept);
      }
      emit_recovery_event(sink_, d.done);
    }
    // The names given are flushed too; and the destination must still be
    // where the files were reported saved.
    std::optional<std::string> failure;
    {
      MutexLock lock(mu_);
      if (auto why = named_.flush(flush_.file_system); why && !failure_) {
        diagnostics_ << "[recover] " << dest_path_ << ": flushing the recovered files failed: " << *why << "\n"
                     << std::flush;
        failure_ = "the recovered files could not be flushed to " + dest_path_ + ": " + *why +
                   "; files reported saved may not all be on the disk";
      }
      if (!failure_) {
        if (auto why = outfile::destination_gone(dest_.get(), dest_path_)) failure_ = gone_text(*why);
      }
      failure = failure_;
    }
    emit_recovery_event(sink_, RecoveryFinished{succeeded_, failed_});
    if (failure) return unexpected(*failure);
    return succeeded_;
  }

 private:
  static std::string gone_text(const std::string& why) { return why + "; the recovery stopped there"; }

  // A line of the diagnostics, from either thread.
  void diagnose(const std::string& line) KD_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    diagnostics_ << "[recover] " << line << "\n" << std::flush;
  }

  // Ends the run after this file: the answer is why.  gone: the destination
  // no longer leads where the files went, so none written is saved.  From
  // either thread.
  void stop(const std::string& why, bool gone = true) KD_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      diagnostics_ << "[recover] stopped: " << why << "\n" << std::flush;
      if (!failure_) failure_ = gone_text(why);
      if (gone && !gone_) gone_ = why;
    }
    stopped_.store(true, std::memory_order_release);
  }
  std::optional<std::string> gone() KD_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return gone_;
  }

  // The folders of files that failed on the naming thread, removed where
  // this run made them and they are empty now.
  void remove_emptied() KD_REQUIRES(copier_) {
    std::vector<std::shared_ptr<OutputDir>> dirs;
    {
      MutexLock lock(mu_);
      if (emptied_.empty()) return;
      dirs.swap(emptied_);
    }
    for (const auto& d : dirs) folders_.remove_if_empty(d);
  }

  bool batch_full() const KD_REQUIRES(copier_) {
    return batch_.size() >= kBatchFiles || batch_bytes_ >= kBatchBytes || batch_folders_.size() >= kBatchFolders;
  }
  bool batch_due() const KD_REQUIRES(copier_) {
    if (batch_.empty()) return false;
    if (!handed_written_ && !batch_folders_.empty()) return true;  // the first file is reported as soon as it can be
    return batch_full() || std::chrono::steady_clock::now() - batch_started_ >= kBatchTime;
  }

  // Gives the batch to the naming thread: at once when it is free, else
  // (unless wait) the batch goes on filling.
  void hand_over(bool wait) KD_REQUIRES(copier_) {
    if (batch_.empty()) return;
    {
      MutexLock lock(mu_);
      if (!wait && (naming_ || handed_)) return;
      while (naming_ || handed_) cv_.wait(mu_);
      handed_written_ = handed_written_ || !batch_folders_.empty();
      handed_ = std::move(batch_);
    }
    cv_.notify_all();
    batch_ = {};
    batch_bytes_ = 0;
    batch_folders_.clear();
  }

  // The naming thread: each batch handed over, until the run ends.
  void name_batches() {
    namer_.assume();
    for (;;) {
      std::vector<Slot> batch;
      {
        MutexLock lock(mu_);
        while (!handed_ && !ending_) cv_.wait(mu_);
        if (!handed_) return;
        batch = std::move(*handed_);
        handed_.reset();
        naming_ = true;
      }
      commit(batch);
      batch.clear();  // its folders let go before the next is taken
      {
        MutexLock lock(mu_);
        naming_ = false;
      }
      cv_.notify_all();
    }
  }

  void add(Slot s) KD_REQUIRES(copier_) {
    if (batch_.empty()) batch_started_ = std::chrono::steady_clock::now();
    if (s.dir) {
      batch_bytes_ += s.bytes;
      if (std::find(batch_folders_.begin(), batch_folders_.end(), s.dir.get()) == batch_folders_.end()) {
        batch_folders_.push_back(s.dir.get());
      }
    }
    batch_.push_back(std::move(s));
  }

  void add_failed(uint32_t position, uint64_t record, std::string name, std::string error) KD_REQUIRES(copier_) {
    Slot s;
    s.position = position;
    s.failed = RecoveryFileFailed{record, std::move(name), std::move(error)};
    add(std::move(s));
  }

  // A file that failed on the destination's side: when the destination
  // turns out gone or not writable, every later file would fail the same
  // way, and the run stops.
  void failed_writing(uint32_t position, uint64_t record, std::string name, std::string error)
      KD_REQUIRES(copier_) {
    add_failed(position, record, std::move(name), std::move(error));
    if (auto why = outfile::destination_gone(dest_.get(), dest_path_)) {
      stop(*why);
    } else if (auto unusable = outfile::destination_unusable(dest_.get(), dest_path_)) {
      stop(*unusable, false);
    }
  }

  // Writes the file under its temporary name; a failure leaves nothing.
  void write_file(size_t index, ReadResult<RecoverRequest> item) KD_REQUIRES(copier_) {
    const uint32_t position = clamp_u32(index + 1);
    if (!item) {
      add_failed(position, 0, "",
                 "file " + std::to_string(index + 1) + " of the request cannot be read: " + item.error());
      return;
    }
    RecoverRequest& req = *item;
    const std::string name = req.name.empty() ? "recovered_" + std::to_string(req.record_number) : req.name;
    const OutputLocation loc = output_location(req.path, name, is_carved(req.source));
    const std::string shown = join_rel(loc.relative_folder(), loc.name);
    auto dir = folders_.enter(loc);
    if (!dir) return failed_writing(position, req.record_number, dir.error().name, dir.error().error);
    OutputDir& d = **dir;
    const std::string path = join_path(d.folder_path, loc.name);
    auto partial = outfile::create_partial_file_at(d.fd.get(), loc.name);
    if (!partial) {
      folders_.remove_if_empty(*dir);
      return failed_writing(position, req.record_number, shown, outfile::path_failure_text(path, partial.error()));
    }
    OutputFile out(partial->fd.get(), path);
    (void)reader_.take_unreadable_bytes();
    CopyResult copied = reader_.copy(req, out);
    const uint64_t unreadable = reader_.take_unreadable_bytes();
    const auto times = recorded_times(req);
    if (copied && times) (void)::futimens(partial->fd.get(), times->data());
    if (copied && partial->fd.close_checked() != 0) {
      copied = unexpected(outfile::path_failure_text(path, IoError::from_errno(errno)));
    }
    partial->fd.reset();
    if (!copied) {
      // Nothing that could pass for the recovered file stays, nor its folders.
      ::unlinkat(d.fd.get(), partial->name.c_str(), 0);
      folders_.remove_if_empty(*dir);
      return failed_writing(position, req.record_number, shown, copied.error());
    }
    Slot s;
    s.position = position;
    s.dir = std::move(*dir);
    s.temp = std::move(partial->name);
    s.wanted = loc.name;
    s.folders = loc.folders;
    s.bytes = *copied;
    s.unreadable = unreadable;
    s.cut_short = *copied < req.size && reader_.copies_request_size(req);
    s.times = times;
    s.req = std::move(req);
    add(std::move(s));
  }

  // Puts the batch's written files on the disk: file by file for a few,
  // else their file systems once each.  The first failure's text, if any.
  std::optional<std::string> flush_batch(const std::vector<Slot>& batch) KD_REQUIRES(namer_) {
    size_t written = 0;
    for (const Slot& s : batch) written += s.dir ? 1 : 0;
    std::optional<std::string> failure;
    if (written <= kFlushFileByFile) {
      for (const Slot& s : batch) {
        if (!s.dir) continue;
        platform::UniqueFd fd(platform::openat_retry(s.dir->fd.get(), s.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || flush_.file(fd.get()) != 0) {
          failure = IoError::from_errno(errno).text();
          break;
        }
      }
    } else {
      std::vector<dev_t> done;
      for (const Slot& s : batch) {
        if (!s.dir || std::find(done.begin(), done.end(), s.dir->device) != done.end()) continue;
        done.push_back(s.dir->device);
        if (flush_.file_system(s.dir->fd.get()) != 0) {
          failure = IoError::from_errno(errno).text();
          break;
        }
      }
    }
    if (failure) diagnose(dest_path_ + ": flushing the recovered files failed: " + *failure);
    return failure;
  }

  // The batch's files get their names (or fail) and their events go out,
  // in request order.  On the naming thread.
  void commit(std::vector<Slot>& batch) KD_REQUIRES(namer_) {
    const bool any_written = std::any_of(batch.begin(), batch.end(), [](const Slot& s) { return s.dir != nullptr; });
    std::optional<std::string> flush_failure;
    if (any_written) {
      flush_failure = flush_batch(batch);
      if (!gone()) {
        if (auto why = outfile::destination_gone(dest_.get(), dest_path_)) stop(*why);
      }
    }
    const std::optional<std::string> gone_now = gone();
    for (Slot& s : batch) {
      if (!s.failed) name_file(s, gone_now, flush_failure);
      if (s.failed) {
        emit_recovery_event(sink_, *s.failed);
        ++failed_;
      }
      emit_recovery_event(sink_, RecoveryProgress{s.position, total_});
    }
    if (flush_failure) {
      {
        MutexLock lock(mu_);
        if (!failure_) {
          failure_ = "the recovered files could not be flushed to " + dest_path_ + ": " + *flush_failure +
                     "; the files of the last batch were not saved";
        }
      }
      stopped_.store(true, std::memory_order_release);
    }
  }

  // A written file's name, its check and repair and its FileDone (or the
  // FileFailed it gets instead, set in s.failed).
  void name_file(Slot& s, const std::optional<std::string>& gone, const std::optional<std::string>& flush_failure)
      KD_REQUIRES(namer_) {
    OutputDir& d = *s.dir;
    const std::string shown = join_rel(d.rel, s.wanted);
    const std::string path = join_path(d.folder_path, s.wanted);
    const auto fail = [&](std::string error) {
      ::unlinkat(d.fd.get(), s.temp.c_str(), 0);
      {
        // Its folders go on the copying thread, which makes and enters them.
        MutexLock lock(mu_);
        emptied_.push_back(s.dir);
      }
      s.failed = RecoveryFileFailed{s.req.record_number, shown, std::move(error)};
    };
    if (gone) return fail(*gone + ": the file was written where it can no longer be found");
    if (flush_failure) return fail(path + ": flushing it to the disk failed: " + *flush_failure);
    if (!OutputFolders::still_in_place(dest_, d)) {
      return fail("the folder " + d.folder_path + " was moved or removed while the file was written");
    }
    if (s.unreadable > 0) {
      const std::string what = std::to_string(s.unreadable) + " of " + std::to_string(s.bytes) +
                               " bytes could not be read (unreadable sectors)";
      auto kept = outfile::rename_to_incomplete_at(d.fd.get(), s.temp, s.wanted);
      if (!kept) return fail(what + "; keeping the readable bytes failed: " + kept.error().text());
      s.failed = RecoveryFileFailed{s.req.record_number, shown,
                                    what + "; the readable bytes are kept, the unreadable ones zero-filled",
                                    join_rel(d.rel, *kept), s.unreadable};
      named_.add(d.device, d.fd.get());
      return;
    }
    auto named = name_written_file(d, s.temp, s.wanted, numbers_);
    if (!named) return fail(outfile::path_failure_text(path, named.error()));
    named_.add(d.device, d.fd.get());
    RepairNote note = repair_recovered_file_at(d.fd.get(), *named, s.req.name);
    if (note.rewritten) restore_times_at(d.fd.get(), *named, s.times);
    if (s.req.name.ends_with("-wal")) wal_names_.emplace(std::make_pair(d.rel, s.req.name), *named);
    RecoveryFileDone done{s.req.record_number, join_rel(d.rel, *named), s.bytes, note.note};
    done.cut_short = s.cut_short;
    done.requested_size = s.req.size;
    if (!s.req.name.empty() && *named != s.req.name) done.requested_name = s.req.name;
    done.first_letter_unknown = s.req.first_letter_unknown;
    if (repair_kind_for_name(s.req.name) == RepairKind::Sqlite) {
      deferred_.push_back({s.folders, d.rel, s.req.name, *named, join_path(d.folder_path, *named), std::move(note),
                           std::move(done), s.times});
    } else {
      emit_recovery_event(sink_, done);
    }
    ++succeeded_;
  }

  // Either thread's: the sink takes events from any thread; the rest is
  // not changed after construction.
  EventSink& sink_;
  const std::string& dest_path_;
  const platform::UniqueFd& dest_;
  const CancelFlag& cancel_;
  const FlushCalls flush_;
  const uint32_t total_;

  // The copying thread's (the one that runs go()).
  ThreadRole copier_;
  RecoverRequestSource& files_ KD_GUARDED_BY(copier_);
  FileReader& reader_ KD_GUARDED_BY(copier_);
  OutputFolders folders_ KD_GUARDED_BY(copier_);
  RequestWindow window_ KD_GUARDED_BY(copier_);
  ReadAheadPlan ahead_ KD_GUARDED_BY(copier_);
  // The batch being filled.
  std::vector<Slot> batch_ KD_GUARDED_BY(copier_);
  uint64_t batch_bytes_ KD_GUARDED_BY(copier_) = 0;
  std::vector<const OutputDir*> batch_folders_ KD_GUARDED_BY(copier_);
  std::chrono::steady_clock::time_point batch_started_ KD_GUARDED_BY(copier_){};
  bool handed_written_ KD_GUARDED_BY(copier_) = false;  // a batch with a written file was handed over

  // The naming thread's, the copying thread's once it has ended.
  ThreadRole namer_;
  NameNumbers numbers_ KD_GUARDED_BY(namer_);
  NamedFileSystems named_ KD_GUARDED_BY(namer_);
  std::vector<DeferredDatabase> deferred_ KD_GUARDED_BY(namer_);
  // (relative folder, the request's name) to the output name, for the logs
  // ("-wal") the deferred pass looks for.
  std::map<std::pair<std::string, std::string>, std::string> wal_names_ KD_GUARDED_BY(namer_);
  uint32_t succeeded_ KD_GUARDED_BY(namer_) = 0;
  uint32_t failed_ KD_GUARDED_BY(namer_) = 0;

  // Between the two threads.
  Mutex mu_;
  CondVar cv_;
  std::ostream& diagnostics_ KD_GUARDED_BY(mu_);
  std::optional<std::vector<Slot>> handed_ KD_GUARDED_BY(mu_);  // waiting for the naming thread
  bool naming_ KD_GUARDED_BY(mu_) = false;                      // the naming thread has a batch
  // folders of files the naming thread failed
  std::vector<std::shared_ptr<OutputDir>> emptied_ KD_GUARDED_BY(mu_);
  bool ending_ KD_GUARDED_BY(mu_) = false;
  std::optional<std::string> gone_ KD_GUARDED_BY(mu_);  // why the destination no longer leads where the files go
  std::optional<std::string> failure_ KD_GUARDED_BY(mu_);  // the run's answer instead of the count
  std::atomic<bool> stopped_{false};
};

}  // namespace

IoResult<void> OutputFile::write(std::span<const uint8_t> bytes) {
  if (auto w = outfile::write_all(fd_, bytes); !w) {
    if (path_.empty()) return unexpected(std::move(w).error());
    return unexpected(IoError::custom(w.error().kind == IoKind::Os ? IoKind::Other : w.error().kind,
                                      outfile::path_failure_text(path_, w.error())));
  }
  written_ += bytes.size();
  if (written_ - writeback_from_ >= kWritebackStep) {
    // Only starts the writeback; durability comes from the flush before the
    // file gets its name.
    (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from_), static_cast<off_t>(written_ - writeback_from_),
                            SYNC_FILE_RANGE_WRITE);
    writeback_from_ = written_;
  }
  return {};
}

Expected<uint32_t, std::string> run_recovery(EventSink& sink, const std::string& dest_path,
                                             const platform::UniqueFd& dest, RecoverRequestSource& files,
                                             const CancelFlag& cancel, FileReader& reader, std::ostream& diagnostics,
                                             FlushCalls flush) {
  Run run(sink, dest_path, dest, files, cancel, reader, diagnostics, flush);
  return run.go();
}

Expected<uint32_t, std::string> run_recovery(EventSink& sink, const std::string& dest_path,
                                             const platform::UniqueFd& dest, const std::vector<RecoverRequest>& files,
                                             const CancelFlag& cancel, FileReader& reader, std::ostream& diagnostics,
                                             FlushCalls flush) {
  RecoverRequestList list(files);
  return run_recovery(sink, dest_path, dest, list, cancel, reader, diagnostics, flush);
}

}  // namespace kd
