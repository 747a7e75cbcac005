// The run time of command tasks: a fixed set of worker threads (one per
// logical processor) for tasks, and a bounded pool of threads for the
// blocking disk and file work that tasks hand off.  Threads start on first use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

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
  std::optional<std::move_only_function<void()>> next_task() KD_EXCLUDES(task_mu_);
  void blocking_loop();
  // The next job, waiting for one; none when this thread is to end (the
  // run time stops, or it was idle too long and retires).
  std::optional<BlockingJob> next_blocking_job() KD_EXCLUDES(block_mu_);
  // Runs one job; false when the thread must retire (its priority could not be restored).
  bool run_blocking_job(BlockingJob& j);
  void reap_retired_locked() KD_REQUIRES(block_mu_);

  const size_t workers_wanted_;
  const size_t max_blocking_;

  // The workers are joined by the destructor, when no one else can reach them.
  Mutex task_mu_;
  CondVar task_cv_;
  std::deque<std::move_only_function<void()>> tasks_ KD_GUARDED_BY(task_mu_);
  std::vector<std::thread> workers_ KD_GUARDED_BY(task_mu_);
  bool task_stop_ KD_GUARDED_BY(task_mu_) = false;

  mutable Mutex block_mu_;
  CondVar block_cv_;
  std::deque<BlockingJob> jobs_ KD_GUARDED_BY(block_mu_);
  std::vector<std::thread> blocking_ KD_GUARDED_BY(block_mu_);
  std::vector<std::thread::id> retired_ KD_GUARDED_BY(block_mu_);
  size_t idle_ KD_GUARDED_BY(block_mu_) = 0;
  bool block_stop_ KD_GUARDED_BY(block_mu_) = false;
  std::atomic<uint64_t> next_job_id_{1};
};

}  // namespace kd::shell
