// Linux: idle CPU scheduling (SCHED_IDLE, and the lowest nice value for
// kernels that weigh it) and the idle I/O class, for the calling thread only.
#include "platform/background_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kd::platform {
namespace {

constexpr int kIoprioWhoProcess = 1;  // a thread id is a "process" to ioprio_set
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

pid_t this_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

BackgroundPriority::BackgroundPriority() {
  const pid_t tid = this_thread();
  policy_ = sched_getscheduler(0);
  errno = 0;
  nice_ = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  nice_known_ = errno == 0;
  io_ = static_cast<int>(syscall(SYS_ioprio_get, kIoprioWhoProcess, tid));

  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
  sched_param param{};
  (void)sched_setscheduler(0, SCHED_IDLE, &param);
  (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift);
}

BackgroundPriority::~BackgroundPriority() {
  const pid_t tid = this_thread();
  if (policy_ >= 0 && policy_ != SCHED_IDLE) {
    sched_param param{};
    (void)sched_setscheduler(0, policy_, &param);
  }
  if (nice_known_) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_);
  if (io_ >= 0) (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, io_);
}

}  // namespace kd::platform
