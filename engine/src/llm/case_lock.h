// One assisted analysis at a time per case folder within this process.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace kd::llm {

// Waits until no other analysis of the same folder (named by its absolute,
// normalised path) holds the lock, and holds it while the value lives.
class CaseLock {
 public:
  explicit CaseLock(const std::filesystem::path& case_dir);
  CaseLock(const CaseLock&) = delete;
  CaseLock& operator=(const CaseLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mu_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kd::llm
