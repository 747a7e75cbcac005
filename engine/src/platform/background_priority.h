// Background priority for long disk work (the scan and recovery threads):
// the calling thread yields the CPU and the disk to interactive work while
// the guard lives.  The thread is put back when the guard goes away, because
// the threads that run scans come from a shared pool and later jobs on them
// must not inherit the lowered priority.  Failures are ignored both ways.
#pragma once

namespace kd::platform {

class BackgroundPriority {
 public:
  BackgroundPriority();   // lowers the calling thread
  ~BackgroundPriority();  // restores it (must run on the same thread)
  BackgroundPriority(const BackgroundPriority&) = delete;
  BackgroundPriority& operator=(const BackgroundPriority&) = delete;

 private:
  int nice_ = 0;
  bool nice_known_ = false;
  int io_ = -1;       // I/O priority before, -1 when unknown
};

}  // namespace kd::platform
