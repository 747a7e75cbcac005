#include "main/text_spool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kd::shell {
namespace {

std::string spool_folder() {
  const char* t = std::getenv("TMPDIR");
  return t && *t == '/' ? t : "/tmp";
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// A mapping of the spooled file; pages behind a walk are dropped from the
// process (the file keeps them, and a later read maps them again).
struct Mapping {
  void* base = nullptr;
  size_t size = 0;
  std::mutex mu;
  size_t dropped = 0;  // bytes from the start already let go of (page-aligned)

  ~Mapping() {
    if (base) ::munmap(base, size);
  }
  void let_go(size_t pos) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t upto = std::min(pos, size) / page * page;
    std::lock_guard<std::mutex> lock(mu);
    // A walk starting again from the front (a second reader) maps pages
    // back; each walk lets go from its own position, so everything before
    // it goes again.
    if (upto <= dropped) dropped = 0;
    if (upto > dropped) {
      (void)::madvise(static_cast<char*>(base) + dropped, upto - dropped, MADV_DONTNEED);
      dropped = upto;
    }
  }
};

}  // namespace

Expected<TextSpool, std::string> TextSpool::create(size_t limit) {
  const std::string folder = spool_folder();
  int fd = platform::open_retry(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == ENOENT)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = folder + "/kelvadrome-call-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return unexpected(errno_text("cannot keep the call's text in " + folder));
  return TextSpool(platform::UniqueFd(fd), limit);
}

Expected<void, std::string> TextSpool::append(std::string_view piece) {
  if (piece.size() > limit_ - size_) return unexpected(std::string("the call's text is too large"));
  if (auto w = platform::write_all(fd_.get(), piece); !w) {
    errno = w.error().code != 0 ? w.error().code : ENOSPC;
    return unexpected(errno_text("cannot keep the call's text"));
  }
  size_ += piece.size();
  return {};
}

namespace {

Expected<SharedText, std::string> map_text(int fd, size_t size) {
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return unexpected(errno_text("cannot read the call's text back"));
  (void)::madvise(base, size, MADV_SEQUENTIAL);
  auto mapping = std::make_shared<Mapping>();
  mapping->base = base;
  mapping->size = size;
  SharedText out;
  out.text = std::string_view(static_cast<const char*>(base), size);
  out.let_go = [m = mapping.get()](size_t pos) { m->let_go(pos); };
  out.owner = std::move(mapping);
  return out;
}

}  // namespace

Expected<SharedText, std::string> TextSpool::finish() && {
  if (size_ == 0) return SharedText{};
  auto out = map_text(fd_.get(), size_);
  fd_.reset();  // the mapping keeps the file
  return out;
}

Expected<SharedText, std::string> TextSpool::map_ahead(size_t size) {
  if (size == 0 || size > limit_ || size < size_) return unexpected(std::string("the call's text is too large"));
  // Made as long as it will be: a read of the mapping never passes its end.
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return unexpected(errno_text("cannot keep the call's text"));
  return map_text(fd_.get(), size);
}

}  // namespace kd::shell
