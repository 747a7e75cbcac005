// Linux: nice 10 under the normal scheduler and the best-effort I/O class at
// its lowest level (7), for the calling thread only.  Polite, not starved:
// the idle classes let any other CPU or disk user stall the job outright.
#include "platform/background_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kd::platform {
namespace {

constexpr int kIoprioWhoProcess = 1;  // a thread id is a "process" to ioprio_set
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioLowestLevel = 7;
constexpr int kBackgroundNice = 10;
constexpr int kIoprioClassShift = 13;

pid_t this_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

BackgroundPriority::BackgroundPriority() {
  const pid_t tid = this_thread();
  errno = 0;
  nice_ = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  nice_known_ = errno == 0;
  io_ = static_cast<int>(syscall(SYS_ioprio_get, kIoprioWhoProcess, tid));

  // A thread already lower than this (nicer) stays as it is.
  if (!nice_known_ || nice_ < kBackgroundNice) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kBackgroundNice);
  (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, tid,
                (kIoprioClassBestEffort << kIoprioClassShift) | kIoprioLowestLevel);
}

BackgroundPriority::~BackgroundPriority() {
  const pid_t tid = this_thread();
  if (nice_known_) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_);
  if (io_ >= 0) (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, io_);
}

}  // namespace kd::platform
