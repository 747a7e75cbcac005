// The run time of command tasks: a fixed set of worker threads (one per
// logical processor) for tasks, and a bounded pool of threads for the
// blocking disk and file work that tasks hand off.  Threads start on first use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kd::shell {

enum class JobPriority {
  Normal,
  // Lowered CPU and I/O priority for the length of the job (scans, recovery).
  Background,
};

class TaskRuntime {
 public:
  static constexpr size_t kMaxBlockingThreads = 512;

  // workers 0: one per logical processor.
  explicit TaskRuntime(size_t workers = 0, size_t max_blocking = kMaxBlockingThreads);
  ~TaskRuntime();  // waits for queued and running work
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs task on a worker thread.  A task that throws is reported on
  // standard error; whatever it owned (its answer) is released.
  void spawn(std::move_only_function<void()> task);

  // Runs job on a blocking-pool thread.  When the job ends abnormally (an
  // exception escapes it), on_abnormal receives the run time's text:
  // "task N panicked with message \"...\"" or "task N panicked".
  void spawn_blocking(std::move_only_function<void()> job,
                      std::move_only_function<void(std::string)> on_abnormal,
                      JobPriority priority = JobPriority::Normal);

  size_t worker_count() const { return workers_wanted_; }
  size_t blocking_thread_count() const;

 private:
  struct BlockingJob {
    uint64_t id;
    std::move_only_function<void()> job;
    std::move_only_function<void(std::string)> on_abnormal;
    JobPriority priority;
  };
  void worker_loop();
  void blocking_loop();
  // Runs one job; false when the thread must retire (its priority could not be restored).
  bool run_blocking_job(BlockingJob& j);
  void reap_retired_locked();

  const size_t workers_wanted_;
  const size_t max_blocking_;

  std::mutex task_mu_;
  std::condition_variable task_cv_;
  std::deque<std::move_only_function<void()>> tasks_;
  std::vector<std::thread> workers_;
  bool task_stop_ = false;

  mutable std::mutex block_mu_;
  std::condition_variable block_cv_;
  std::deque<BlockingJob> jobs_;
  std::vector<std::thread> blocking_;
  std::vector<std::thread::id> retired_;
  size_t idle_ = 0;
  bool block_stop_ = false;
  std::atomic<uint64_t> next_job_id_{1};
};

}  // namespace kd::shell
