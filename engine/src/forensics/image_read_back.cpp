#include "forensics/image_read_back.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "forensics/channel.h"
#include "forensics/slot_memory.h"
#include "platform/file_io.h"

namespace kd::forensics {
namespace {

// The file is read in reads of 1 MiB, handed to the hashing thread a few
// at a time (every hand-over can wake a thread).
constexpr size_t kReadBackChunk = 1 << 20;
constexpr size_t kReadBackSlot = 4 * kReadBackChunk;
constexpr size_t kReadBackBuffers = 4;

IoError last_os_error() { return IoError::from_errno(errno); }

// Up to n bytes at offset; fewer only at the end of the file.
ssize_t pread_blocks(int fd, uint8_t* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = platform::pread_retry(fd, buf + done, n - done, offset + done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
    // Direct reads come in whole blocks; a short one is the file's end.
    if (done % 512 != 0) break;
  }
  return static_cast<ssize_t>(done);
}

// How a read-back makes sure that what it reads comes from the disk.
enum class FromDisk : uint8_t {
  Direct,     // direct I/O
  DropFirst,  // the file's cached pages let go before it is read (its writer is done)
  DropEach,   // each piece written out and its cached pages let go just before it is read
  NoDisk,     // a file system kept in memory: there is no disk
};

struct OpenedImage {
  platform::UniqueFd fd;
  FromDisk how = FromDisk::Direct;
};

// Opens a finished image: direct I/O where the file system takes it.
IoResult<OpenedImage> open_finished(const std::filesystem::path& path) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  platform::UniqueFd fd(platform::open_retry(path.c_str(), flags | O_DIRECT));
  if (fd) return OpenedImage{std::move(fd), FromDisk::Direct};
  if (errno != EINVAL) return unexpected(last_os_error());
  fd = platform::UniqueFd(platform::open_retry(path.c_str(), flags));
  if (!fd) return unexpected(last_os_error());
  return OpenedImage{std::move(fd), FromDisk::DropFirst};
}

// Opens an image still being written.  Its pieces are read through the
// cache, each written out and let go first: a direct read would hold the
// file's lock against the writer for as long as the disk takes.
IoResult<OpenedImage> open_growing(const std::filesystem::path& path) {
  platform::UniqueFd fd(platform::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return unexpected(last_os_error());
  if (platform::on_memory_file_system(fd.get())) return OpenedImage{std::move(fd), FromDisk::NoDisk};
  // No read-ahead past what is asked for: each slot is read ahead whole
  // once its cached pages were let go (pages read ahead further would be
  // let go again unread).
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM);
  return OpenedImage{std::move(fd), FromDisk::DropEach};
}

// Reads a file from its start and hashes it, one thread reading ahead into
// a few buffers while another hashes, up to a limit that may move on, or
// to the file's end once told.  Reads are whole chunks except at the end.
class ReadBackStream {
 public:
  // The stream of an opened file, its threads started.
  static IoResult<std::unique_ptr<ReadBackStream>> start(OpenedImage image) {
    struct stat st {};
    if (::fstat(image.fd.get(), &st) != 0) return unexpected(last_os_error());
    if (S_ISDIR(st.st_mode)) return unexpected(IoError::from_errno(EISDIR));
    KD_TRY_ASSIGN(SlotMemory buffers, SlotMemory::make(kReadBackBuffers, kReadBackSlot));
    auto stream = std::unique_ptr<ReadBackStream>(new ReadBackStream(std::move(image), std::move(buffers)));
    stream->run();
    return stream;
  }
  ~ReadBackStream() { stop(); }
  ReadBackStream(const ReadBackStream&) = delete;
  ReadBackStream& operator=(const ReadBackStream&) = delete;

  // The stream may read the bytes before limit.  It reads a few chunks at
  // a time, so it is woken only once that many are allowed.
  void allow(uint64_t limit) {
    {
      MutexLock lock(mu_);
      if (limit <= limit_) return;
      limit_ = limit;
      if (limit_ < offset_ + kReadBackSlot) return;
    }
    moved_.notify_all();
  }

  // From now on the stream reads on to the file's end.  Gives the bytes
  // read so far.
  uint64_t to_end() {
    uint64_t read = 0;
    {
      MutexLock lock(mu_);
      to_end_ = true;
      read = offset_;
    }
    moved_.notify_all();
    return read;
  }

  // Waits for the end (to_end() first) and gives the bytes read and hashed.
  IoResult<ReadBack> wait() {
    join();
    // Both threads have ended: their fields are the caller's now.
    reading_.assume();
    hashing_.assume();
    if (failed_) return unexpected(error_);
    ReadBack out;
    out.length = length_;
    out.sha256 = to_hex(sha_.finish());
    return out;
  }

  uint64_t offset() const {
    MutexLock lock(mu_);
    return offset_;
  }

  // After wait(): a read before the end came back short, the file is
  // shorter than its writer said.
  bool cut_short() const {
    reading_.assume();
    return cut_short_;
  }
  // The file lives in memory: there is no disk to wait for.
  bool in_memory() const { return opened_how_ == FromDisk::NoDisk; }
  int fd() const { return fd_.get(); }

 private:
  struct Filled {
    size_t slot;
    size_t len;
  };

  ReadBackStream(OpenedImage image, SlotMemory buffers)
      : fd_(std::move(image.fd)), opened_how_(image.how), buffers_(std::move(buffers)), how_(image.how) {}

  void run() {
    owner_.assume();
    for (size_t i = 0; i < kReadBackBuffers; ++i) free_slots_.push(i);
    if (opened_how_ == FromDisk::DropFirst) ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_DONTNEED);
    reader_ = std::thread([this] { read_loop(); });
    hasher_ = std::thread([this] { hash_loop(); });
  }

  void read_loop() {
    reading_.assume();
    ::pthread_setname_np(::pthread_self(), "kd-verify-read");
    for (bool end = false; !end;) {
      auto slot = free_slots_.pop();
      if (!slot) break;
      uint64_t offset = 0;
      bool last = false;
      bool next_allowed = false;
      {
        MutexLock lock(mu_);
        while (!stopped_ && !to_end_ && limit_ < offset_ + kReadBackSlot) moved_.wait(mu_);
        if (stopped_) break;
        offset = offset_;
        last = to_end_;
        next_allowed = last || limit_ >= offset + 2 * kReadBackSlot;
      }
      if (how_ == FromDisk::DropEach) {
        // This slot from the disk, and the next one on its way meanwhile.
        if (prepared_to_ <= offset) prepare_from_disk(offset);
        if (next_allowed) prepare_from_disk(offset + kReadBackSlot);
      }
      size_t got = 0;
      while (got < kReadBackSlot) {
        const ssize_t n = read_chunk(buffers_.slot(*slot) + got, offset + got);
        if (n < 0) {
          error_ = last_os_error();
          failed_ = true;
          end = true;
          break;
        }
        got += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < kReadBackChunk) {  // the file's end
          if (!last) cut_short_ = true;
          end = true;
          break;
        }
      }
      // Done with: its pages need not stay.
      if (how_ == FromDisk::DropEach) {
        ::posix_fadvise(fd_.get(), static_cast<off_t>(offset), kReadBackSlot, POSIX_FADV_DONTNEED);
      }
      {
        MutexLock lock(mu_);
        offset_ += got;
      }
      if (got > 0 && !filled_.push({*slot, got})) break;
    }
    filled_.close();
  }

  // Makes the slot at offset come from the disk, not from the cache: written
  // out, its cached pages let go, and its reading from the disk started.
  void prepare_from_disk(uint64_t offset) KD_REQUIRES(reading_) {
    ::sync_file_range(fd_.get(), static_cast<off_t>(offset), kReadBackSlot,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(fd_.get(), static_cast<off_t>(offset), kReadBackSlot, POSIX_FADV_DONTNEED);
    ::posix_fadvise(fd_.get(), static_cast<off_t>(offset), kReadBackSlot, POSIX_FADV_WILLNEED);
    prepared_to_ = offset + kReadBackSlot;
  }

  // One read of up to a chunk at offset.
  ssize_t read_chunk(uint8_t* buf, uint64_t offset) KD_REQUIRES(reading_) {
    ssize_t n = pread_blocks(fd_.get(), buf, kReadBackChunk, offset);
    if (n < 0 && errno == EINVAL && how_ == FromDisk::Direct) {
      // The file system took direct I/O at open but refuses it here.
      const int flags = ::fcntl(fd_.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_DIRECT) != 0) {
        errno = EINVAL;
        return -1;
      }
      how_ = FromDisk::DropFirst;
      ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_DONTNEED);
      n = pread_blocks(fd_.get(), buf, kReadBackChunk, offset);
    }
    return n;
  }

  void hash_loop() {
    hashing_.assume();
    ::pthread_setname_np(::pthread_self(), "kd-verify-hash");
    while (auto f = filled_.pop()) {
      sha_.update(std::span<const uint8_t>(buffers_.slot(f->slot), f->len));
      length_ += f->len;
      free_slots_.push(f->slot);
    }
    free_slots_.abort();
  }

  void join() {
    owner_.assume();
    if (reader_.joinable()) reader_.join();
    if (hasher_.joinable()) hasher_.join();
  }

  void stop() {
    {
      MutexLock lock(mu_);
      stopped_ = true;
    }
    moved_.notify_all();
    free_slots_.abort();
    filled_.abort();
    join();
  }

  const platform::UniqueFd fd_;
  const FromDisk opened_how_;
  const SlotMemory buffers_;  // each slot is the thread's that took it from a channel
  Channel<size_t> free_slots_;  // the channels lock themselves
  Channel<Filled> filled_;

  // The owner's (the thread that started the stream): its threads.
  ThreadRole owner_;
  std::thread reader_ KD_GUARDED_BY(owner_);
  std::thread hasher_ KD_GUARDED_BY(owner_);

  mutable Mutex mu_;
  CondVar moved_;
  uint64_t limit_ KD_GUARDED_BY(mu_) = 0;
  uint64_t offset_ KD_GUARDED_BY(mu_) = 0;  // the next byte to read
  bool to_end_ KD_GUARDED_BY(mu_) = false;
  bool stopped_ KD_GUARDED_BY(mu_) = false;

  // The reader's, read after it is joined.
  ThreadRole reading_;
  FromDisk how_ KD_GUARDED_BY(reading_);
  uint64_t prepared_to_ KD_GUARDED_BY(reading_) = 0;  // slots before it were made to come from the disk
  bool failed_ KD_GUARDED_BY(reading_) = false;
  IoError error_ KD_GUARDED_BY(reading_);
  bool cut_short_ KD_GUARDED_BY(reading_) = false;
  // The hasher's, read after it is joined.
  ThreadRole hashing_;
  Sha256 sha_ KD_GUARDED_BY(hashing_);
  uint64_t length_ KD_GUARDED_BY(hashing_) = 0;
};

// True when the file's change notices tell of a change by anyone but its
// writer: the file opened again (by anyone, whatever for: only a new
// descriptor can write to it besides the writer's own), a write, a
// truncation, a change of its metadata or links or a rename after the
// writer closed it, or notices lost.  The writes before the writer's own
// close are its writer's: the file is new, and nothing else holds it open.
bool changed_by_another(int notices) {
  alignas(struct inotify_event) char buf[4096];
  bool closed = false;
  for (;;) {
    const ssize_t n = ::read(notices, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) return true;
      if (!closed) {
        if (ev->mask & IN_CLOSE_WRITE) {
          closed = true;
        } else if (ev->mask & ~IN_MODIFY) {
          return true;
        }
      } else {
        return true;
      }
    }
  }
  // No close seen: the writer's close is what ends the copy, so something
  // is amiss.
  return !closed;
}

class FileFollower final : public ImageFollower {
 public:
  FileFollower(std::filesystem::path path, uint64_t lag) : path_(std::move(path)), lag_(lag) {}

  // Sets up the read-back behind the writer; where anything is missing the
  // follower stays idle and finish() reads the whole file.
  void start() {
    notices_ = platform::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notices_) return;
    auto opened = open_growing(path_);
    if (!opened) return;
    const uint32_t mask =
        IN_OPEN | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;
    if (::inotify_add_watch(notices_.get(), path_.c_str(), mask) < 0) return;
    // The notices and the descriptor must be of the same file.
    struct stat held {}, named {};
    if (::fstat(opened->fd.get(), &held) != 0 || ::lstat(path_.c_str(), &named) != 0 || !S_ISREG(held.st_mode) ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      return;
    }
    // Nothing has to reach a disk before a file in memory is read back:
    // it is read right behind its writer, and little is left at the end.
    if (opened->how == FromDisk::NoDisk) lag_ = std::min<uint64_t>(lag_, kReadBackSlot);
    auto stream = ReadBackStream::start(std::move(*opened));
    if (!stream) return;
    stream_ = std::move(*stream);
  }

  void written(uint64_t n) override {
    if (!stream_ || n <= lag_) return;
    stream_->allow(n - lag_);
  }

  IoResult<ReadBack> finish() override {
    if (!stream_) return hash_image_file(path_);
    const uint64_t before = stream_->to_end();
    auto back = stream_->wait();
    if (!back) return back;
    if (stream_->cut_short() || changed_by_another(notices_.get()) || !same_file(back->length)) {
      stream_.reset();
      return hash_image_file(path_);
    }
    back->read_while_written = before;
    return back;
  }

  uint64_t read_so_far() const override { return stream_ ? stream_->offset() : 0; }

 private:
  // The file under the name is the one read, with the length read.
  bool same_file(uint64_t length) const {
    struct stat held {}, named {};
    return ::fstat(stream_->fd(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
           static_cast<uint64_t>(held.st_size) == length;
  }

  std::filesystem::path path_;
  uint64_t lag_;
  platform::UniqueFd notices_;
  std::unique_ptr<ReadBackStream> stream_;
};

}  // namespace

IoResult<ReadBack> hash_image_file(const std::filesystem::path& path) {
  KD_TRY_ASSIGN(OpenedImage opened, open_finished(path));
  KD_TRY_ASSIGN(auto stream, ReadBackStream::start(std::move(opened)));
  stream->to_end();
  return stream->wait();
}

IoResult<ReadBack> hash_image_file(const std::filesystem::path& path,
                                   const std::function<void(uint64_t done)>& progress) {
  KD_TRY_ASSIGN(OpenedImage opened, open_finished(path));
  KD_TRY_ASSIGN(auto stream_owned, ReadBackStream::start(std::move(opened)));
  ReadBackStream& stream = *stream_owned;
  stream.to_end();
  std::optional<IoResult<ReadBack>> out;
  std::mutex mu;
  std::condition_variable cv;
  std::thread waiter([&] {
    auto r = stream.wait();
    std::lock_guard<std::mutex> lock(mu);
    out = std::move(r);
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return out.has_value(); })) {
      lock.unlock();
      progress(stream.offset());
      lock.lock();
    }
  }
  waiter.join();
  return std::move(*out);
}

std::unique_ptr<ImageFollower> follow_image_file(const std::filesystem::path& path, uint64_t lag) {
  auto f = std::make_unique<FileFollower>(path, lag);
  f->start();
  return f;
}

}  // namespace kd::forensics
