// A large call text kept in a temporary file as it arrives, a piece at a
// time, instead of in memory: the transport (the test bridge's HTTP body,
// the window's message pieces) appends what it receives, and the finished
// text is mapped read-only from the file.  Walks over the mapped text let
// go of the pages they have passed (SharedText::let_go), so a recovery of
// a million files holds a few megabytes of its request at any time.  The
// file has no name from the start (nothing is left behind, whatever
// happens) and one owner: the spool, then the mapped text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json_args.h"
#include "platform/file_io.h"

namespace kd::shell {

class TextSpool {
 public:
  // A spool in $TMPDIR (else /tmp) that takes at most `limit` bytes.
  static Expected<TextSpool, std::string> create(size_t limit);

  // Adds a piece; fails once the text would pass the limit, or on a write error.
  Expected<void, std::string> append(std::string_view piece);
  size_t size() const { return size_; }
  // The text, mapped; the spool is used up.  An empty text maps nothing.
  Expected<SharedText, std::string> finish() &&;
  // The text as it will be once it holds `size` bytes, mapped now (the file
  // made that long), for a walk that follows the appends and reads nothing
  // before it has been appended; the spool goes on taking pieces.
  Expected<SharedText, std::string> map_ahead(size_t size);

 private:
  TextSpool(platform::UniqueFd fd, size_t limit) : fd_(std::move(fd)), limit_(limit) {}
  platform::UniqueFd fd_;
  size_t limit_ = 0;
  size_t size_ = 0;
};

}  // namespace kd::shell
