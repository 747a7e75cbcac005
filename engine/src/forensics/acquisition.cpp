/*
 * Images a source into a case folder and leaves an audit trail of the run. A single-use object
 * first prepares the folder, log and source, then logs the start, copies, reads back, renames and
 * writes the manifest, each step relying on state the earlier ones stored. The folder is held open
 * by descriptor while some files are opened by path, so the two are compared again before and
 * after sensitive steps. Flags record what the run has created, and the failure path uses them to
 * undo the final name and the manifest.
 */
#include "forensics/acquisition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>

#include "forensics/acquisition_trail.h"
#include "forensics/audit_log.h"
#include "forensics/case_checks.h"
#include "forensics/case_paths.h"
#include "forensics/clock.h"
#include "forensics/durable_file.h"
#include "forensics/image_copy.h"
#include "forensics/source_reads.h"
#include "outfile/file_error.h"
#include "outfile/safe_write.h"

namespace kd::forensics {
namespace {

using Text = Result<void>;

EngineError io_text(const std::string& what, const std::filesystem::path& p, const IoError& e) {
  return EngineError(what + " " + path_text(p) + ": " + e.text(), e.code());
}

uint64_t steady_now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// One acquisition, step by step.  Every failure after "acquire.start" goes
// through fail(), the one place that decides what the run leaves behind.
class AcquisitionRun {
 public:
  // Keeps references to env, case_info and source, so they must outlive the object;
  // run_acquisition builds and uses it within one expression.
  AcquisitionRun(const AcquisitionEnv& env, const std::filesystem::path& dest_dir, const CaseInfo& case_info,
                 const VolumeSource& source)
      : env_(env),
        files_(*env.files),
        dest_dir_(dest_dir),
        case_info_(case_info),
        source_(source),
        wall_(env.wall_ms ? env.wall_ms : std::function<uint64_t()>(unix_ms_now)),
        steady_(env.steady_ms ? env.steady_ms : std::function<uint64_t()>(steady_now_ms)) {}

  // Failures up to and including record_start return directly, without an "acquire.failed" entry
  // or any image to deal with. From image_steps on, each one is routed through fail().
  Result<ImageManifest> run() {
    KD_TRY(open_case_folder());
    KD_TRY(open_log());
    KD_TRY(open_source());
    if (auto missing = missing_case_field(case_info_)) return unexpected(*missing);
    KD_TRY(record_start());
    if (auto r = image_steps(); !r) return fail(std::move(r).error());
    return std::move(m_);
  }

 private:
  // The order carries the guarantee: the image gets its final name after the read-back, and the
  // manifest is written after that. Even a failed "acquire.done" entry fails the run, so the
  // manifest is then removed and the image renamed back.
  Text image_steps() {
    KD_TRY(create_image());
    KD_TRY(copy_and_close());
    KD_TRY(record_reads());
    KD_TRY(verify());
    KD_TRY(give_final_name());
    KD_TRY(write_manifest());
    KD_TRY(append("manifest.write", path_text(manifest_path_)));
    return append("acquire.done", "sha256=" + m_.sha256 + " verified=" + (m_.verified ? "true" : "false"));
  }

  // The destination is the user's own choice (links in it are followed);
  // the case folder below it is entered without following a link, so a
  // link planted in its place cannot send the image and the log elsewhere.
  Text open_case_folder() {
    if (!dest_dir_.is_absolute()) {
      return unexpected("the destination folder must be an absolute path: " + path_text(dest_dir_));
    }
    folder_name_ = case_folder_name(case_info_.case_number);
    case_dir_ = dest_dir_ / folder_name_;
    if (auto r = files_.create_folders(dest_dir_); !r) {
      return unexpected(io_text("cannot create the destination folder", dest_dir_, r.error()));
    }
    auto dest_fd = outfile::open_dir(dest_dir_.string());
    if (!dest_fd) return unexpected(io_text("cannot open the destination folder", dest_dir_, dest_fd.error()));
    // Must be asked before make_subdir_at, since afterwards the folder exists either way. A new
    // folder has its parent synced so that its directory entry survives a power loss.
    const bool existed = outfile::entry_exists_at(dest_fd->get(), folder_name_);
    auto made = outfile::make_subdir_at(dest_fd->get(), folder_name_);
    if (!made) return unexpected(io_text("cannot create the case folder", case_dir_, made.error()));
    case_fd_ = std::move(*made);
    if (!existed) {
      if (auto r = sync_folder(dest_dir_); !r) {
        return unexpected(io_text("cannot create the case folder", case_dir_, r.error()));
      }
    }
    return still_the_case_folder();
  }

  // The files are opened by path: the folder entered must still be the one
  // under that name (not a link swapped in since).
  Text still_the_case_folder() const {
    struct stat held {}, named {};
    // lstat does not follow a link, so a link under this name fails the directory test; device and
    // inode together then show whether it is the same folder.
    if (::fstat(case_fd_.get(), &held) != 0 || ::lstat(case_dir_.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      return unexpected("the case folder " + path_text(case_dir_) + " was replaced while in use; nothing more is written");
    }
    return {};
  }

  Text open_log() {
    auto log = open_audit_log(case_dir_ / kAuditLogName);
    if (!log) return unexpected(EngineError::plain(log.error()));
    log_.emplace(std::move(*log));
    // The log was opened by path, so the folder is checked again before anything is appended to
    // it.
    KD_TRY(still_the_case_folder());
    // The wall clock is read once for the name; the partial and manifest paths derive from this
    // one path, so the three stay matched.
    image_path_ = case_dir_ / image_file_name(folder_name_, wall_());
    partial_path_ = incomplete_image_path(image_path_);
    manifest_path_ = manifest_path_for(image_path_);
    return {};
  }

  // Every byte of the source's device range, read only.
  Text open_source() {
    const VolumeSource& s = source_;
    if (s.size_bytes == 0) return unexpected(EngineError("source_length_unknown", ErrorCode::SourceLengthUnknown));
    const std::string range = "the source range (offset " + std::to_string(s.base_offset) + ", length " +
                              std::to_string(s.size_bytes) + ")";
    // Written as a subtraction so that the test itself cannot overflow. With offset UINT64_MAX -
    // 10 and length 11 the sum would wrap to 0; here it is refused, and the addition below is
    // exact.
    if (s.base_offset > UINT64_MAX - s.size_bytes) return unexpected(range + " is not addressable");
    auto device = env_.open_device(s.device_path);
    if (!device) return unexpected(device.error());
    // A device that reports no size, or zero, skips this check and the run goes on.
    if (auto dev_size = (*device)->size(); dev_size && *dev_size > 0 && s.base_offset + s.size_bytes > *dev_size) {
      return unexpected(range + " passes the end of " + s.device_path + " (" + std::to_string(*dev_size) + " bytes)");
    }
    auto watch = std::make_shared<DeviceWatch>();
    // The watch is shared between the device wrapper and the reader, and the wrapper takes over
    // the opened device.
    reads_.emplace(std::make_unique<WatchedDevice>(std::move(*device), watch), watch, s.base_offset, s.size_bytes);
    source_text_ = s.device_path + " (offset " + std::to_string(s.base_offset) + ", length " +
                   std::to_string(s.size_bytes) + ")";
    return {};
  }

  // Dereferences log_, so open_log() must have succeeded first. A lost audit entry is an error to
  // the caller, not a warning.
  Text append(const char* action, const std::string& detail) {
    auto e = append_audit_entry(*log_, action, detail);
    if (!e) return unexpected(EngineError::plain(e.error()).prefixed("cannot append to the case audit log: "));
    return {};
  }

  // Fills in what is known before the copy, because the start entry is built from the manifest.
  // The hash, ranges, finish time and image length are added by later steps.
  Text record_start() {
    m_.case_info = case_info_;
    m_.source = source_text_;
    m_.source_len = source_.size_bytes;
    m_.image_path = path_text(image_path_);
    m_.source_disk = env_.source_disk;
    m_.whole_disk = env_.whole_disk;
    m_.boot_sector_backup = env_.boot_sector_backup;
    m_.started_ms = wall_();
    KD_TRY(append("acquire.start", start_entry_detail(m_)));
    return {};
  }

  // The image is written under its "(incomplete)" name, created new; the
  // final name must be free now, and is taken only once the image is
  // complete, flushed and read back.
  Text create_image() {
    KD_TRY(still_the_case_folder());
    struct stat st {};
    // Looks the name up in the held folder without following a link, so even a dangling link
    // counts as taken. This early test spares a long copy; the rename in give_final_name() still
    // guards against a name taken later.
    if (::fstatat(case_fd_.get(), image_path_.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return unexpected(io_text("cannot create the image file", image_path_, IoError::from_errno(EEXIST)));
    }
    auto image = files_.create_new(partial_path_);
    if (!image) return unexpected(io_text("cannot create the image file", partial_path_, image.error()));
    image_ = std::move(*image);
    // Set only once create_new has succeeded, so that fail() does not report a file this run did
    // not make. It precedes the next folder check so that a failure there still names the image in
    // the log.
    image_ours_ = true;
    KD_TRY(still_the_case_folder());
    // Read back from the disk while it is written; what is left is read
    // once it is flushed and closed (see ImageFollower).
    follower_ = files_.follow(partial_path_);
    return {};
  }

  // Copies the source, then flushes and closes the image, which verify() relies on for its
  // read-back. The hash kept in the manifest is the one returned by the copy, not one computed
  // from the finished file.
  Text copy_and_close() {
    KD_TRY_ASSIGN(CopyResult copy,
                  copy_source(env_, *reads_, source_.size_bytes, *image_, *follower_, image_path_, steady_));
    written_ = copy.written;
    not_retried_ = copy.not_retried;
    StageClock flush_clock;
    // On failure image_ is still set, so fail() closes it.
    if (auto r = image_->flush(); !r) return unexpected(io_text("cannot flush the image", image_path_, r.error()));
    auto closed = image_->close();
    // Dropped before the result is looked at, so that fail() does not close the writer a second
    // time.
    image_.reset();
    if (!closed) return unexpected(io_text("cannot close the image", image_path_, closed.error()));
    if (env_.times) env_.times->flush_s = flush_clock.lap();
    m_.sha256 = copy.sha256;
    m_.unreadable = std::move(copy.ranges);
    // Taken after the flush and close but before verification, so the recorded span leaves out the
    // final read-back.
    m_.finished_ms = wall_();
    return {};
  }

  Text record_reads() {
    // The cached retry matters to the case only if something stayed unreadable, so a refusal with
    // no bad ranges is not logged.
    if (!reads_->direct_refusal().empty() && !m_.unreadable.empty()) {
      KD_TRY(append("acquire.cached_retry",
                    "direct I/O refused (" + reads_->direct_refusal() +
                        "): failed reads were retried through the page cache, which can fail a whole cached page "
                        "around a bad sector"));
    }
    if (m_.unreadable.empty()) return {};
    uint64_t zeroed = 0;
    for (const auto& r : m_.unreadable) zeroed += r.length;
    // Sectors inside a long run of failures that were listed with it, not
    // read again on their own, are counted apart.
    return append("acquire.unreadable",
                  "ranges=" + std::to_string(m_.unreadable.size()) + " bytes_zeroed=" + std::to_string(zeroed) +
                      (not_retried_ ? " bytes_not_read_alone=" + std::to_string(not_retried_) : std::string()));
  }

  // Compares the read-back with the copy. A read error fails the run, but a mismatch does not: it
  // is logged and stored as verified=false, and the remaining steps go on.
  Text verify() {
    KD_TRY(still_the_case_folder());
    if (env_.events) env_.events->emit(kProgressEvent, progress_json(written_, written_, "verify", 0));
    StageClock read_back_clock;
    // Has to come after the image is closed, as the follower reads here whatever it had not yet
    // read during the copy.
    auto back = follower_->finish();
    follower_.reset();
    if (env_.times) {
      env_.times->read_back_s = read_back_clock.lap();
      if (back) env_.times->read_back_during_copy = back->read_while_written;
    }
    if (!back) return unexpected(io_text("cannot read the image back", image_path_, back.error()));
    m_.image_len = back->length;
    // The length is compared with the bytes written as well as the hash, so both must agree.
    m_.verified = back->length == written_ && back->sha256 == m_.sha256;
    return append("acquire.verify", "sha256=" + back->sha256 + " length=" + std::to_string(back->length) +
                                        " result=" + (m_.verified ? "match" : "MISMATCH"));
  }

  Text give_final_name() {
    KD_TRY(still_the_case_folder());
    // Both names are resolved in the held folder, and RENAME_NOREPLACE makes the kernel refuse if
    // the final name has been taken since create_image() looked.
    if (::renameat2(case_fd_.get(), partial_path_.filename().c_str(), case_fd_.get(),
                    image_path_.filename().c_str(), RENAME_NOREPLACE) != 0) {
      return unexpected(io_text("cannot give the image its name", image_path_, IoError::from_errno(errno)));
    }
    // Set before the sync, so that a failed sync makes fail() take the final name away again.
    image_named_ = true;
    if (auto r = platform::sync_folder(case_fd_.get()); !r) {
      return unexpected(io_text("cannot give the image its name", image_path_, outfile::io_error_of(r.error())));
    }
    return {};
  }

  Text write_manifest() {
    KD_TRY(still_the_case_folder());
    // Set before the write, because a failed replace may already have put a file there; fail()
    // accepts that none exists.
    manifest_ours_ = true;
    if (auto r = files_.replace_file(manifest_path_, manifest_file_text(m_)); !r) {
      return unexpected(io_text("cannot write the manifest", manifest_path_, r.error()));
    }
    return {};
  }

  // What a failed run leaves cannot pass for a finished image: a manifest
  // already written is removed, the image keeps (or gets back) its
  // "(incomplete)" name, and the log says why.  By name inside the folder
  // held open: right even if the path now leads elsewhere.
  Result<ImageManifest> fail(EngineError error) {
    // The code is read up front because it chooses the log entry; the caller gets the same code
    // back, whatever cleanup adds to the text.
    const bool cancelled = error.code() == ErrorCode::Cancelled;
    std::string reason = error.text();
    // The follower goes first, then the writer if still open, so neither is in use when the files
    // are renamed.
    follower_.reset();
    if (image_) (void)image_->close();
    std::string left = "none";
    if (manifest_ours_ && ::unlinkat(case_fd_.get(), manifest_path_.filename().c_str(), 0) != 0 && errno != ENOENT) {
      reason += "; the manifest could not be removed: " + IoError::from_errno(errno).text();
    }
    if (image_named_) {
      // Also refuses to replace, so a file that has appeared under the incomplete name is kept. If
      // the rename fails, image_named_ stays true and the log gives the name the image really has.
      if (::renameat2(case_fd_.get(), image_path_.filename().c_str(), case_fd_.get(),
                      partial_path_.filename().c_str(), RENAME_NOREPLACE) == 0) {
        image_named_ = false;
        (void)platform::sync_folder(case_fd_.get());
      } else {
        reason += "; the image could not be renamed to " + path_text(partial_path_) + ": " +
                  IoError::from_errno(errno).text();
      }
    }
    if (image_ours_) left = path_text(image_named_ ? image_path_ : partial_path_);
    // A cancelled run logs just the image left behind; cleanup problems then appear only in the
    // returned error.
    auto e = cancelled ? append("acquire.cancelled", "image=" + left)
                       : append("acquire.failed", "reason=" + reason + " image=" + left);
    // If even this entry cannot be written, the log error joins the text and the original failure
    // is still the one returned.
    if (!e) reason += "; " + e.error().text();
    return unexpected(EngineError(std::move(reason), error.code()));
  }

  const AcquisitionEnv& env_;
  ImageFiles& files_;
  const std::filesystem::path dest_dir_;
  const CaseInfo& case_info_;
  const VolumeSource& source_;
  const std::function<uint64_t()> wall_;
  const std::function<uint64_t()> steady_;

  std::string folder_name_;
  std::filesystem::path case_dir_;
  // Held for the whole run: lookups, renames and removals go through it, and
  // still_the_case_folder() compares the path with it.
  platform::UniqueFd case_fd_;
  std::optional<AuditLog> log_;
  std::filesystem::path image_path_, partial_path_, manifest_path_;
  std::optional<SourceReads> reads_;
  std::string source_text_;
  std::unique_ptr<ImageWriter> image_;
  std::unique_ptr<ImageFollower> follower_;
  uint64_t written_ = 0;
  uint64_t not_retried_ = 0;
  ImageManifest m_;
  // What the run has made so far, for fail().
  bool image_ours_ = false;
  bool image_named_ = false;
  bool manifest_ours_ = false;
};

}  // namespace

// Only the last extension is split off, so "a.b.img" becomes "a.b (incomplete).img". The folder
// stays the same, which lets the final step be a rename within one directory.
std::filesystem::path incomplete_image_path(const std::filesystem::path& image_path) {
  std::filesystem::path p = image_path;
  p.replace_filename(image_path.stem().string() + " (incomplete)" + image_path.extension().string());
  return p;
}

Result<ImageManifest> run_acquisition(const AcquisitionEnv& env, const std::filesystem::path& dest_dir,
                                      const CaseInfo& case_info, const VolumeSource& source) {
  return AcquisitionRun(env, dest_dir, case_info, source).run();
}

}  // namespace kd::forensics
