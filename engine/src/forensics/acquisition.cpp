#include "forensics/acquisition.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "disk/device_reader.h"
#include "forensics/audit_log.h"
#include "forensics/case_checks.h"
#include "forensics/case_paths.h"
#include "forensics/channel.h"
#include "forensics/clock.h"
#include "forensics/durable_file.h"
#include "forensics/slot_memory.h"
#include "forensics/source_chunks.h"
#include "outfile/safe_write.h"

namespace kd::forensics {
namespace {

// The copy's threads hand each other slots of a few chunks, not single
// chunks: every hand-over can wake a thread, and fewer of them keep the
// stages busy.  Slots in flight are enough that a stage held up for a
// moment (a busy machine, a write-back wait) does not stall the other two.
constexpr size_t kChunksPerSlot = 4;
constexpr size_t kSlotBytes = kChunksPerSlot * kAcquireChunkBytes;
constexpr size_t kCopySlots = 16;

using Text = Expected<void, std::string>;

std::string io_text(const std::string& what, const std::filesystem::path& p, const IoError& e) {
  return what + " " + path_text(p) + ": " + e.text();
}

struct CopyResult {
  std::string sha256;
  std::vector<UnreadableRange> ranges;
  uint64_t written = 0;
};

uint64_t steady_now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Adds the seconds since the last lap to a stage's total.
class StageClock {
 public:
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return s;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The first failure of any stage stops them all.
class FirstError {
 public:
  void set(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failed_) {
      failed_ = true;
      text_ = std::move(text);
    }
  }
  bool failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  bool failed_ = false;
  std::string text_;
};

// Reads, hashes and writes the source in 1 MiB chunks, each stage on its own
// thread so that the slowest of the three sets the pace.  Chunks keep their
// order through every stage.  The follower hears of every write, and reads
// the image back behind the copy.
Expected<CopyResult, std::string> copy_source(const AcquisitionEnv& env, SourceChunkReader& chunks,
                                              uint64_t total, ImageWriter& out, ImageFollower& follower,
                                              const std::filesystem::path& image_path,
                                              const std::function<uint64_t()>& steady_ms) {
  struct Chunk {
    size_t slot = 0;
    uint64_t pos = 0;
    size_t len = 0;
    std::vector<UnreadableRange> ranges;
  };
  auto memory = SlotMemory::make(kCopySlots, kSlotBytes);
  if (!memory) return unexpected("cannot set up the copy's buffers: " + memory.error().text());
  const SlotMemory& buffers = *memory;
  Channel<size_t> free_slots;
  Channel<Chunk> to_hash;
  Channel<Chunk> to_write;
  for (size_t i = 0; i < kCopySlots; ++i) free_slots.push(i);
  FirstError error;
  auto stop_all = [&](std::string text) {
    error.set(std::move(text));
    free_slots.abort();
    to_hash.abort();
    to_write.abort();
  };

  const StageClock copy_clock;
  double read_s = 0, write_s = 0;
  std::thread reader([&] {
    ::pthread_setname_np(::pthread_self(), "kd-image-read");
    for (uint64_t pos = 0; pos < total;) {
      auto slot = free_slots.pop();
      if (!slot) break;
      if (env.cancelled && env.cancelled()) {
        stop_all(kAcquisitionCancelled);
        break;
      }
      Chunk c;
      c.slot = *slot;
      c.pos = pos;
      c.len = static_cast<size_t>(std::min<uint64_t>(kSlotBytes, total - pos));
      StageClock clock;
      // Chunk by chunk: unreadable ranges are never joined across chunks,
      // and a cancel stops before the next chunk.
      Expected<void, std::string> r;
      std::vector<UnreadableRange> chunk_ranges;
      for (size_t at = 0; at < c.len && r; at += kAcquireChunkBytes) {
        if (at > 0 && env.cancelled && env.cancelled()) r = unexpected(std::string(kAcquisitionCancelled));
        if (!r) break;
        const size_t n = std::min(kAcquireChunkBytes, c.len - at);
        chunk_ranges.clear();
        r = chunks.read_chunk(pos + at, std::span<uint8_t>(buffers.slot(c.slot) + at, n), chunk_ranges);
        for (auto& u : chunk_ranges) c.ranges.push_back(std::move(u));
      }
      read_s += clock.lap();
      if (!r) {
        stop_all(r.error());
        break;
      }
      pos += c.len;
      if (!to_hash.push(std::move(c))) break;
    }
    to_hash.close();
  });

  std::thread writer([&] {
    ::pthread_setname_np(::pthread_self(), "kd-image-write");
    uint64_t last_event = steady_ms();
    while (auto c = to_write.pop()) {
      // One write per chunk, each followed by its progress.
      bool ok = true;
      for (size_t at = 0; at < c->len; at += kAcquireChunkBytes) {
        const size_t n = std::min(kAcquireChunkBytes, c->len - at);
        StageClock clock;
        auto w = out.write(std::span<const uint8_t>(buffers.slot(c->slot) + at, n));
        write_s += clock.lap();
        if (!w) {
          stop_all(io_text("cannot write the image", image_path, w.error()));
          ok = false;
          break;
        }
        const uint64_t done = c->pos + at + n;
        follower.written(done);
        if (env.events) {
          const uint64_t now = steady_ms();
          if (done == total || now - last_event >= env.progress_interval_ms) {
            last_event = now;
            env.events->emit(kProgressEvent, progress_json(done, total));
          }
        }
      }
      if (!ok) break;
      free_slots.push(c->slot);
    }
  });

  Sha256 sha;
  CopyResult result;
  double hash_s = 0, hash_wait_s = 0;
  StageClock hash_clock;
  while (auto c = to_hash.pop()) {
    hash_wait_s += hash_clock.lap();
    sha.update(std::span<const uint8_t>(buffers.slot(c->slot), c->len));
    hash_s += hash_clock.lap();
    result.written += c->len;
    for (auto& r : c->ranges) result.ranges.push_back(std::move(r));
    c->ranges.clear();
    if (!to_write.push(std::move(*c))) break;
  }
  to_write.close();
  reader.join();
  writer.join();
  if (env.times) {
    StageClock end = copy_clock;
    *env.times = {read_s, hash_s, hash_wait_s, write_s, end.lap(), 0, 0};
  }
  if (error.failed()) return unexpected(error.text());
  if (result.written != total) return unexpected(std::string("the copy ended early"));
  result.sha256 = to_hex(sha.finish());
  return result;
}

}  // namespace

std::filesystem::path incomplete_image_path(const std::filesystem::path& image_path) {
  std::filesystem::path p = image_path;
  p.replace_filename(image_path.stem().string() + " (incomplete)" + image_path.extension().string());
  return p;
}

Expected<ImageManifest, std::string> run_acquisition(const AcquisitionEnv& env,
                                                     const std::filesystem::path& dest_dir,
                                                     const CaseInfo& case_info, const VolumeSource& source) {
  const std::function<uint64_t()> wall = env.wall_ms ? env.wall_ms : std::function<uint64_t()>(unix_ms_now);
  const std::function<uint64_t()> steady = env.steady_ms ? env.steady_ms : std::function<uint64_t()>(steady_now_ms);
  ImageFiles& files = *env.files;

  // Case folder and its log.  The destination is the user's own choice
  // (links in it are followed); the case folder below it is entered without
  // following a link, so a link planted in its place cannot send the image
  // and the log elsewhere.
  if (!dest_dir.is_absolute()) {
    return unexpected("the destination folder must be an absolute path: " + path_text(dest_dir));
  }
  const std::string folder_name = case_folder_name(case_info.case_number);
  const std::filesystem::path case_dir = dest_dir / folder_name;
  if (auto r = files.create_folders(dest_dir); !r) {
    return unexpected(io_text("cannot create the destination folder", dest_dir, r.error()));
  }
  platform::UniqueFd case_fd;
  {
    auto dest_fd = outfile::open_dir(dest_dir.string());
    if (!dest_fd) return unexpected(io_text("cannot open the destination folder", dest_dir, dest_fd.error()));
    const bool existed = outfile::entry_exists_at(dest_fd->get(), folder_name);
    auto made = outfile::make_subdir_at(dest_fd->get(), folder_name);
    if (!made) return unexpected(io_text("cannot create the case folder", case_dir, made.error()));
    case_fd = std::move(*made);
    if (!existed) {
      if (auto r = sync_folder(dest_dir); !r) {
        return unexpected(io_text("cannot create the case folder", case_dir, r.error()));
      }
    }
  }
  // The files are opened by path below: the folder entered above must still
  // be the one under that name (not a link swapped in since).
  auto still_the_case_folder = [&]() -> Text {
    struct stat held {}, named {};
    if (::fstat(case_fd.get(), &held) != 0 || ::lstat(case_dir.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      return unexpected("the case folder " + path_text(case_dir) + " was replaced while in use; nothing more is written");
    }
    return {};
  };
  KD_TRY(still_the_case_folder());
  auto log = open_audit_log(case_dir / kAuditLogName);
  if (!log) return unexpected(log.error().text());
  KD_TRY(still_the_case_folder());

  const std::filesystem::path image_path = case_dir / image_file_name(folder_name, wall());
  const std::filesystem::path manifest_path = manifest_path_for(image_path);

  // The source: every byte of its device range, read only.
  if (source.size_bytes == 0) return unexpected(std::string("source_length_unknown"));
  if (source.base_offset > UINT64_MAX - source.size_bytes) {
    return unexpected("the source range (offset " + std::to_string(source.base_offset) + ", length " +
                      std::to_string(source.size_bytes) + ") is not addressable");
  }
  auto device = env.open_device(source.device_path);
  if (!device) return unexpected(device.error().text());
  if (auto dev_size = (*device)->size(); dev_size && *dev_size > 0 &&
                                         source.base_offset + source.size_bytes > *dev_size) {
    return unexpected("the source range (offset " + std::to_string(source.base_offset) + ", length " +
                      std::to_string(source.size_bytes) + ") passes the end of " + source.device_path +
                      " (" + std::to_string(*dev_size) + " bytes)");
  }
  auto watch = std::make_shared<DeviceWatch>();
  CachedDeviceReader reader(std::make_unique<WatchedDevice>(std::move(*device), watch), source.size_bytes,
                            source.base_offset);
  SourceChunkReader chunks(reader, watch);
  const std::string source_text = source.device_path + " (offset " + std::to_string(source.base_offset) +
                                  ", length " + std::to_string(source.size_bytes) + ")";

  if (auto missing = missing_case_field(case_info)) return unexpected(*missing);

  ImageManifest m;
  m.case_info = case_info;
  m.source = source_text;
  m.source_len = source.size_bytes;
  m.image_path = path_text(image_path);
  m.source_disk = env.source_disk;
  m.started_ms = wall();
  auto append = [&](const char* action, const std::string& detail) -> Text {
    auto e = append_audit_entry(*log, action, detail);
    if (!e) return unexpected("cannot append to the case audit log: " + e.error().text());
    return {};
  };
  KD_TRY(append("acquire.start", "case=" + case_info.case_number + " source=" + source_text +
                                     " length=" + std::to_string(source.size_bytes) + " image=" + m.image_path));

  // From here on a failure is recorded, and what it leaves cannot pass for
  // a finished image: the image is renamed "(incomplete)", a manifest
  // already written is removed.
  bool image_ours = false;
  bool manifest_ours = false;
  auto fail = [&](std::string reason) -> Expected<ImageManifest, std::string> {
    const bool cancelled = reason == kAcquisitionCancelled;
    std::string left = "none";
    // By name inside the folder held open: right even if the path now leads elsewhere.
    if (manifest_ours && ::unlinkat(case_fd.get(), manifest_path.filename().c_str(), 0) != 0 && errno != ENOENT) {
      reason += "; the manifest could not be removed: " + IoError::from_errno(errno).text();
    }
    if (image_ours) {
      const std::filesystem::path to = incomplete_image_path(image_path);
      if (::renameat2(case_fd.get(), image_path.filename().c_str(), case_fd.get(), to.filename().c_str(),
                      RENAME_NOREPLACE) == 0) {
        left = path_text(to);
        (void)platform::sync_folder(case_fd.get());
      } else {
        left = m.image_path;
        reason += "; the partial image could not be renamed to " + path_text(to) + ": " +
                  IoError::from_errno(errno).text();
      }
    }
    auto e = cancelled ? append("acquire.cancelled", "image=" + left)
                       : append("acquire.failed", "reason=" + reason + " image=" + left);
    if (!e) reason += "; " + e.error();
    return unexpected(std::move(reason));
  };
#define KD_OR_FAIL(expr)                      \
  do {                                        \
    if (auto r_ = (expr); !r_) return fail(std::move(r_).error()); \
  } while (0)

  KD_OR_FAIL(still_the_case_folder());
  auto image = files.create_new(image_path);
  if (!image) return fail(io_text("cannot create the image file", image_path, image.error()));
  image_ours = true;
  KD_OR_FAIL(still_the_case_folder());
  // The image is read back from the disk while it is written; what is left
  // is read once it is flushed and closed (see ImageFollower).
  std::unique_ptr<ImageFollower> follower = files.follow(image_path);
  auto copied = copy_source(env, chunks, source.size_bytes, **image, *follower, image_path, steady);
  if (!copied) return fail(std::move(copied).error());
  CopyResult copy = std::move(copied).value();
  StageClock flush_clock;
  if (auto r = (*image)->flush(); !r) return fail(io_text("cannot flush the image", image_path, r.error()));
  if (auto r = (*image)->close(); !r) return fail(io_text("cannot close the image", image_path, r.error()));
  if (env.times) env.times->flush_s = flush_clock.lap();
  m.sha256 = copy.sha256;
  m.unreadable = std::move(copy.ranges);
  m.finished_ms = wall();

  if (!chunks.direct_refusal().empty()) {
    KD_OR_FAIL(append("acquire.cached_retry",
                      "direct I/O refused (" + chunks.direct_refusal() +
                          "): failed reads were retried through the page cache, which can fail a whole cached page "
                          "around a bad sector"));
  }
  if (!m.unreadable.empty()) {
    uint64_t zeroed = 0;
    for (const auto& r : m.unreadable) zeroed += r.length;
    KD_OR_FAIL(append("acquire.unreadable",
                      "ranges=" + std::to_string(m.unreadable.size()) + " bytes_zeroed=" + std::to_string(zeroed)));
  }

  KD_OR_FAIL(still_the_case_folder());
  StageClock read_back_clock;
  auto back = follower->finish();
  follower.reset();
  if (env.times) {
    env.times->read_back_s = read_back_clock.lap();
    if (back) env.times->read_back_during_copy = back->read_while_written;
  }
  if (!back) return fail(io_text("cannot read the image back", image_path, back.error()));
  m.image_len = back->length;
  m.verified = back->length == copy.written && back->sha256 == m.sha256;
  KD_OR_FAIL(append("acquire.verify", "sha256=" + back->sha256 + " length=" + std::to_string(back->length) +
                                          " result=" + (m.verified ? "match" : "MISMATCH")));

  KD_OR_FAIL(still_the_case_folder());
  manifest_ours = true;
  if (auto r = files.replace_file(manifest_path, manifest_file_text(m)); !r) {
    return fail(io_text("cannot write the manifest", manifest_path, r.error()));
  }
  KD_OR_FAIL(append("manifest.write", path_text(manifest_path)));
  KD_OR_FAIL(append("acquire.done", "sha256=" + m.sha256 + " verified=" + (m.verified ? "true" : "false")));
#undef KD_OR_FAIL
  return m;
}

}  // namespace kd::forensics
