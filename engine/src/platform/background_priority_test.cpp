#include "platform/background_priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace kd::platform {
namespace {

struct ThreadPriority {
  int policy = -1;
  int nice = 0;
  int io_class = -1;
  int io_level = -1;
};

ThreadPriority current() {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  ThreadPriority p;
  p.policy = sched_getscheduler(0);
  errno = 0;
  p.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  const long io = syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, tid);
  p.io_class = io < 0 ? -1 : static_cast<int>(io >> 13);
  p.io_level = io < 0 ? -1 : static_cast<int>(io & 0xff);
  return p;
}

TEST(BackgroundPriority, LowersOnlyTheCallingThreadWhileItLives) {
  // The test may itself run at a lower priority (under nice): a thread
  // already nicer than the background level stays as it is.
  const ThreadPriority main_before = current();
  ThreadPriority before, inside, after, sibling;
  std::thread worker([&] {
    before = current();
    {
      BackgroundPriority guard;
      inside = current();
      std::thread([&] { sibling = current(); }).join();  // made meanwhile: it inherits
    }
    after = current();
  });
  worker.join();
  // Polite, not starved: the normal scheduler at nice 10, best effort at level 7.
  EXPECT_EQ(inside.policy, SCHED_OTHER);
  EXPECT_EQ(inside.nice, std::max(10, before.nice));
  EXPECT_EQ(inside.io_class, 2);
  EXPECT_EQ(inside.io_level, 7);
  EXPECT_EQ(sibling.nice, inside.nice);

  EXPECT_NE(before.policy, SCHED_IDLE);
  EXPECT_EQ(after.policy, before.policy);
  EXPECT_EQ(after.nice, before.nice);
  EXPECT_EQ(after.io_class, before.io_class);
  EXPECT_EQ(after.io_level, before.io_level);

  const ThreadPriority main_thread = current();
  EXPECT_NE(main_thread.policy, SCHED_IDLE);
  EXPECT_EQ(main_thread.nice, main_before.nice);
  EXPECT_EQ(main_thread.io_class, main_before.io_class);
  EXPECT_EQ(main_thread.io_level, main_before.io_level);
}

}  // namespace
}  // namespace kd::platform
