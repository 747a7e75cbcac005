// Linux: idle CPU scheduling (SCHED_IDLE, and the lowest nice value for
// kernels that weigh it) and the idle I/O class, for the calling thread only.
#include "platform/background_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kd::platform {
namespace {

constexpr int kIoprioWhoProcess = 1;  // a thread id is a "process" to ioprio_set
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

}  // namespace

void enter_background_priority() {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
  sched_param param{};
  param.sched_priority = 0;
  (void)sched_setscheduler(tid, SCHED_IDLE, &param);
  (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift);
}

}  // namespace kd::platform
