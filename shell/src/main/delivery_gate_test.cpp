// What jobs emit waits for the page within bounds: with a reader that takes
// its events slowly (or not at all for a while) the emitting job waits
// instead of queueing without end; every event still arrives, in order, and
// the main loop itself never waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "main/app.h"
#include "testing/eventually.h"

namespace kd::shell {
namespace {

using namespace std::chrono_literals;

// A page that takes its events only when the test lets it.
struct SlowPage final : PageChannel {
  std::mutex mu;
  std::vector<std::string> delivered;
  std::deque<DeliveryTicket> held;
  void deliver_event(const std::string&, const std::string& payload, DeliveryTicket ticket) override {
    std::lock_guard<std::mutex> lock(mu);
    delivered.push_back(payload);
    held.push_back(std::move(ticket));
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return delivered.size();
  }
  void take(size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    for (; n > 0 && !held.empty(); --n) held.pop_front();
  }
};

using testing::eventually;
const auto payload = testing::numbered_payload;

constexpr size_t kEventBytes = 10'000;
constexpr DeliveryBounds kBounds{100'000, 1000};

TEST(DeliveryGate, AJobWaitsWhileThePageHasItsBoundsWorthToTake) {
  ThreadMainLoop loop;
  SlowPage page;
  App app(loop, page, 1, kBounds);
  std::atomic<size_t> emitted{0};
  constexpr size_t kEvents = 100;
  std::thread job([&] {
    for (size_t i = 0; i < kEvents; ++i) {
      app.events().emit("scan-event", payload(i, kEventBytes));
      ++emitted;
    }
  });
  // As many events as the bound holds reach the page; then the job waits.
  const size_t fit = kBounds.bytes / (kEventBytes + 10);
  ASSERT_TRUE(eventually([&] { return page.count() == fit; })) << page.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(emitted.load(), fit);
  EXPECT_EQ(page.count(), fit);
  // The main loop (the page's own events) never waits, even now.
  loop.run_sync([&] { ASSERT_TRUE(app.emit_event("page-event", "1")); });
  EXPECT_TRUE(eventually([&] { return page.count() == fit + 1; }));
  // One event taken lets one more through.
  page.take(1);
  ASSERT_TRUE(eventually([&] { return emitted.load() == fit + 1; }));
  // A reader that takes what comes: all of it arrives, in order.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      page.take(3);
      std::this_thread::sleep_for(1ms);
    }
  });
  job.join();
  ASSERT_TRUE(eventually([&] { return page.count() == kEvents + 1; }));
  stop = true;
  reader.join();
  size_t next = 0;
  for (const std::string& p : page.delivered) {
    if (p == "1") continue;
    EXPECT_EQ(p, payload(next++, kEventBytes));
  }
  EXPECT_EQ(next, kEvents);
  EXPECT_LE(app.delivery().most_bytes_waiting(), kBounds.bytes + 1 + 10);  // the page's own event came on top
}

TEST(DeliveryGate, ClosingLetsAWaitingJobGo) {
  DeliveryGate gate({10, 1});
  gate.take(5, true);
  std::thread waiting([&] { gate.take(5, true); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.events_waiting(), 1u);
  gate.close();
  waiting.join();
  EXPECT_EQ(gate.events_waiting(), 2u);
}

}  // namespace
}  // namespace kd::shell
