// The test bridge's page channel with a slow reader: an event waits for
// the page until every open stream has written it, so the emitting job
// goes at the pace of the slowest stream, and no stream loses an event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bridge/event_hub.h"
#include "main/app.h"
#include "testing/eventually.h"

namespace kd::shell {
namespace {

using namespace std::chrono_literals;

using testing::eventually;
const auto payload = testing::numbered_payload;

constexpr size_t kEventBytes = 10'000;
constexpr DeliveryBounds kBounds{100'000, 1000};

// The test bridge's streams: an event's share is given back once every
// stream has written it, so the slowest reader sets the pace; a stream that
// goes lets the job go on.
TEST(EventHub, TheSlowestStreamSetsThePace) {
  ThreadMainLoop loop;
  EventHub hub;
  App app(loop, hub, 1, kBounds);
  auto fast = hub.subscribe();
  auto slow = hub.subscribe();
  std::atomic<bool> reading{true};
  std::vector<std::string> fast_lines;
  std::thread fast_reader([&] {
    while (reading) {
      if (auto line = fast->next(50ms)) {
        fast_lines.push_back(*line->text);
        fast->written(line->seq);
      }
    }
  });
  constexpr size_t kEvents = 60;
  std::atomic<size_t> emitted{0};
  std::thread job([&] {
    for (size_t i = 0; i < kEvents; ++i) {
      app.events().emit("recovery-event", payload(i, kEventBytes));
      ++emitted;
    }
  });
  // The slow stream reads nothing: the job stops at the bound.
  const size_t fit = kBounds.bytes / (kEventBytes + 14);
  ASSERT_TRUE(eventually([&] { return emitted.load() == fit; })) << emitted.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(emitted.load(), fit);
  EXPECT_LE(app.delivery().bytes_waiting(), kBounds.bytes);
  // It reads a few, slowly: the job follows it.
  std::vector<std::string> slow_lines;
  for (int i = 0; i < 5; ++i) {
    auto line = slow->next(1s);
    ASSERT_TRUE(line);
    slow_lines.push_back(*line->text);
    slow->written(line->seq);
    line.reset();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(eventually([&] { return emitted.load() == fit + 5; })) << emitted.load();
  // It goes away: nothing holds the job back now.
  hub.unsubscribe(slow);
  job.join();
  ASSERT_TRUE(eventually([&] { return fast_lines.size() == kEvents; }));
  reading = false;
  fast_reader.join();
  for (size_t i = 0; i < kEvents; ++i) {
    EXPECT_EQ(fast_lines[i], "{\"event\":\"recovery-event\",\"payload\":" + payload(i, kEventBytes) + "}\n");
  }
  for (size_t i = 0; i < slow_lines.size(); ++i) EXPECT_EQ(slow_lines[i], fast_lines[i]);
  EXPECT_LE(app.delivery().most_bytes_waiting(), kBounds.bytes);
  EXPECT_EQ(app.delivery().events_waiting(), 0u);
}

}  // namespace
}  // namespace kd::shell
