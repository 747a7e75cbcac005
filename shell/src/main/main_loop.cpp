/*
 * Runs posted functions one at a time on one thread, in queue order, with mu_ guarding the queue
 * and the stop flag.
 */
#include "main/main_loop.h"

#include <future>

namespace kd::shell {

ThreadMainLoop::ThreadMainLoop() : thread_([this] { run(); }) {}

ThreadMainLoop::~ThreadMainLoop() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ThreadMainLoop::post(std::move_only_function<void()> fn) {
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void ThreadMainLoop::run_sync(const std::function<void()>& fn) {
  std::promise<void> done;
  // Capturing by reference works because the caller's frame waits below until set_value has run.
  post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void ThreadMainLoop::run() {
  for (;;) {
    std::move_only_function<void()> fn;
    {
      MutexLock lock(mu_);
      while (!stop_ && queue_.empty()) cv_.wait(mu_);
      if (queue_.empty()) return;  // stopping and drained
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called with mu_ released, so fn can itself post.
    fn();
  }
}

}  // namespace kd::shell
