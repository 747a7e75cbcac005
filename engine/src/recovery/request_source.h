// The files of a recovery request, read one at a time as the run reaches
// them: a request of a million files is never held as a million records.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/json_args.h"
#include "common/json_read.h"
#include "recovery/recover_request.h"

namespace kd {

class RecoverRequestSource {
 public:
  virtual ~RecoverRequestSource() = default;
  // The number of files in the request.
  virtual size_t size() const = 0;
  // The next file, or the reason it cannot be read; nullopt after the last.
  virtual std::optional<ReadResult<RecoverRequest>> next() = 0;
  // Whether every file is a carved one (read back without a file system),
  // where that is known before the files are read; nullopt where it is not.
  virtual std::optional<bool> all_carved() const { return std::nullopt; }
};

// A request already read into a list (tests, benchmarks, small requests).
class RecoverRequestList final : public RecoverRequestSource {
 public:
  explicit RecoverRequestList(const std::vector<RecoverRequest>& files) : files_(files) {}
  size_t size() const override { return files_.size(); }
  std::optional<ReadResult<RecoverRequest>> next() override {
    if (next_ >= files_.size()) return std::nullopt;
    return files_[next_++];
  }
  std::optional<bool> all_carved() const override {
    for (const RecoverRequest& r : files_)
      if (!is_carved(r.source)) return false;
    return true;
  }

 private:
  const std::vector<RecoverRequest>& files_;
  size_t next_ = 0;
};

// A request left as the text it came in (a large `files` argument), each
// item parsed and read when it is reached; an item that is not a
// RecoverRequest gives the reader's reason for that item alone.
class RecoverRequestText final : public RecoverRequestSource {
 public:
  explicit RecoverRequestText(const DeferredArray& files) : files_(files), reader_(files) {}
  size_t size() const override { return files_.size(); }
  std::optional<ReadResult<RecoverRequest>> next() override;

 private:
  const DeferredArray& files_;
  DeferredArray::Reader reader_;
};

}  // namespace kd
