#include "main/task_runtime.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

namespace kd::shell {

namespace {

constexpr auto kIdleRetire = std::chrono::seconds(10);

// I/O priority through the raw system call (no C library wrapper).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

int get_io_priority() {
  return static_cast<int>(syscall(SYS_ioprio_get, kIoprioWhoProcess, 0));
}
bool set_io_priority(int value) {
  return syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value) == 0;
}

// Lowers this thread's priority for one job and puts it back afterwards.
class BackgroundScope {
 public:
  BackgroundScope() {
    tid_ = static_cast<id_t>(gettid());
    errno = 0;
    nice_ = getpriority(PRIO_PROCESS, tid_);
    nice_ok_ = errno == 0;
    io_ = get_io_priority();
    setpriority(PRIO_PROCESS, tid_, 19);  // failure ignored: the job still runs
    set_io_priority(kIoprioClassIdle << kIoprioClassShift);
  }
  // False when the old priority could not be restored (raising it back needs
  // a privilege the process may lack); the thread must then not run other jobs.
  bool restore() {
    bool ok = nice_ok_ && setpriority(PRIO_PROCESS, tid_, nice_) == 0;
    if (io_ >= 0) ok = set_io_priority(io_) && ok;
    return ok;
  }

 private:
  id_t tid_ = 0;
  int nice_ = 0;
  bool nice_ok_ = false;
  int io_ = -1;
};

}  // namespace

TaskRuntime::TaskRuntime(size_t workers, size_t max_blocking)
    : workers_wanted_(workers ? workers : std::max(1u, std::thread::hardware_concurrency())),
      max_blocking_(std::max<size_t>(1, max_blocking)) {}

TaskRuntime::~TaskRuntime() {
  {
    MutexLock lock(task_mu_);
    task_stop_ = true;
  }
  task_cv_.notify_all();
  for (auto& t : workers_) t.join();
  // Workers are gone, so no new blocking jobs can arrive from tasks.
  std::vector<std::thread> threads;
  {
    MutexLock lock(block_mu_);
    block_stop_ = true;
  }
  block_cv_.notify_all();
  {
    MutexLock lock(block_mu_);
    threads.swap(blocking_);
  }
  for (auto& t : threads) t.join();
}

void TaskRuntime::spawn(std::move_only_function<void()> task) {
  bool start_others = false;
  {
    MutexLock lock(task_mu_);
    if (workers_.empty()) {
      // The first task goes to the first worker while the others start
      // (starting them all first held it up by milliseconds).
      workers_.reserve(workers_wanted_);
      workers_.emplace_back([this] { worker_loop(); });
      start_others = workers_wanted_ > 1;
    }
    tasks_.push_back(std::move(task));
  }
  task_cv_.notify_one();
  if (!start_others) return;
  // Each started outside the lock, which the first worker needs to take its
  // task, and kept at once (the room was made above: keeping it cannot fail).
  for (size_t i = 1; i < workers_wanted_; ++i) {
    std::thread t([this] { worker_loop(); });
    MutexLock lock(task_mu_);
    workers_.push_back(std::move(t));
  }
}

std::optional<std::move_only_function<void()>> TaskRuntime::next_task() {
  MutexLock lock(task_mu_);
  while (!task_stop_ && tasks_.empty()) task_cv_.wait(task_mu_);
  if (tasks_.empty()) return std::nullopt;
  std::move_only_function<void()> task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

void TaskRuntime::worker_loop() {
  for (;;) {
    std::optional<std::move_only_function<void()>> task = next_task();
    if (!task) return;
    try {
      (*task)();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[tasks] a command task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[tasks] a command task failed\n");
    }
  }
}

void TaskRuntime::spawn_blocking(std::move_only_function<void()> job,
                                 std::move_only_function<void(std::string)> on_abnormal,
                                 JobPriority priority) {
  {
    MutexLock lock(block_mu_);
    reap_retired_locked();
    jobs_.push_back({next_job_id_++, std::move(job), std::move(on_abnormal), priority});
    if (idle_ < jobs_.size() && blocking_.size() < max_blocking_) {
      blocking_.emplace_back([this] { blocking_loop(); });
    }
  }
  block_cv_.notify_one();
}

size_t TaskRuntime::blocking_thread_count() const {
  MutexLock lock(block_mu_);
  return blocking_.size() - retired_.size();
}

void TaskRuntime::reap_retired_locked() {
  for (auto id : retired_) {
    auto it = std::find_if(blocking_.begin(), blocking_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it != blocking_.end()) {
      it->join();  // it has left its loop; the join is immediate
      blocking_.erase(it);
    }
  }
  retired_.clear();
}

std::optional<TaskRuntime::BlockingJob> TaskRuntime::next_blocking_job() {
  MutexLock lock(block_mu_);
  for (;;) {
    ++idle_;
    const auto deadline = std::chrono::steady_clock::now() + kIdleRetire;
    while (!block_stop_ && jobs_.empty() && block_cv_.wait_until(block_mu_, deadline)) {
    }
    const bool woke = block_stop_ || !jobs_.empty();
    --idle_;
    if (jobs_.empty()) {
      if (block_stop_) return std::nullopt;
      if (!woke) {  // idle for long enough: retire
        retired_.push_back(std::this_thread::get_id());
        return std::nullopt;
      }
      continue;
    }
    BlockingJob j = std::move(jobs_.front());
    jobs_.pop_front();
    return j;
  }
}

void TaskRuntime::blocking_loop() {
  while (std::optional<BlockingJob> j = next_blocking_job()) {
    if (!run_blocking_job(*j)) {
      MutexLock lock(block_mu_);
      retired_.push_back(std::this_thread::get_id());
      return;
    }
  }
}

bool TaskRuntime::run_blocking_job(BlockingJob& j) {
  std::optional<BackgroundScope> background;
  if (j.priority == JobPriority::Background) background.emplace();
  std::string abnormal;
  try {
    j.job();
  } catch (const std::exception& e) {
    abnormal = "task " + std::to_string(j.id) + " panicked with message \"" + e.what() + "\"";
  } catch (...) {
    abnormal = "task " + std::to_string(j.id) + " panicked";
  }
  j.job = nullptr;  // release what the job held before answering
  if (!abnormal.empty() && j.on_abnormal) j.on_abnormal(std::move(abnormal));
  j.on_abnormal = nullptr;
  return background ? background->restore() : true;
}

}  // namespace kd::shell
