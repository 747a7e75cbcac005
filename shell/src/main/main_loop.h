// The main thread's queue of work.  Commands are dispatched, answers given
// and events delivered to the page only from here, in the order posted.
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "common/mutex.h"

namespace kd::shell {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs fn on the main thread after everything posted before it.  Callable
  // from any thread; what one thread posts runs in the order it posted.
  virtual void post(std::move_only_function<void()> fn) = 0;
  // True on the thread that runs what is posted (which must never wait for
  // the page).
  virtual bool on_loop_thread() const { return false; }
};

// A main loop on a thread of its own: the test bridge's, and the tests'.
class ThreadMainLoop final : public MainLoop {
 public:
  ThreadMainLoop();
  ~ThreadMainLoop() override;  // runs what is queued, then stops
  ThreadMainLoop(const ThreadMainLoop&) = delete;
  ThreadMainLoop& operator=(const ThreadMainLoop&) = delete;

  void post(std::move_only_function<void()> fn) override;
  bool on_loop_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  // Runs fn on the loop thread and waits for it (not from the loop thread).
  void run_sync(const std::function<void()>& fn);

 private:
  void run();

  Mutex mu_;
  CondVar cv_;
  std::deque<std::move_only_function<void()>> queue_ KD_GUARDED_BY(mu_);
  bool stop_ KD_GUARDED_BY(mu_) = false;
  // Started by the constructor, joined by the destructor; in between only
  // its id is read, from any thread.
  std::thread thread_;
};

}  // namespace kd::shell
