// Device reader figures, run by hand: build/bench/device_reader
//  1. the read ceiling with the limit at 2048 MiB/s for 512 B, 4 KiB and 1 MiB reads;
//  2. how close the achieved rate stays to the limit at 20, 80 and 300 MiB/s
//     with 1 to 4 threads (goal: within 5 %);
//  3. the time a second reader needs for one block while another reader is
//     throttled at 80 MiB/s: p50 and p99 (goal: p99 under 20 ms).
// The source is a 256 MiB file of random bytes in the page cache, so the
// figures are the reader's own costs, not a disk's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "device/device_reader.h"
#include "testing/test_support.h"

using namespace kd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t kFileSize = 256 * MiB;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Reads sequentially (wrapping at the end) in chunks of chunk bytes until
// stop is set or total bytes were read; gives the bytes read.
uint64_t read_loop(const std::string& path, size_t chunk, uint64_t start, uint64_t total,
                   const std::atomic<bool>* stop, std::atomic<uint64_t>* counter = nullptr) {
  auto r = open_device_reader(path, kFileSize, 0);
  if (!r) {
    std::fprintf(stderr, "open: %s\n", r.error().text().c_str());
    return 0;
  }
  std::vector<uint8_t> buf(chunk);
  uint64_t done = 0;
  kd::ByteCursor cursor(*r, start % kFileSize);
  while (done < total && !(stop && stop->load(std::memory_order_relaxed))) {
    auto n = cursor.read(buf);
    if (!n) return done;
    if (*n == 0) {
      (void)cursor.seek(kd::SeekFrom::start(0));
      continue;
    }
    done += *n;
    if (counter) counter->fetch_add(*n, std::memory_order_relaxed);
  }
  return done;
}

void ceiling(const std::string& path) {
  set_scan_speed_limit(scan_speed_limit_from_mb(2048));
  std::printf("read ceiling, limit 2048 MiB/s, one thread:\n");
  for (size_t chunk : {size_t{512}, size_t{4096}, size_t{1 << 20}}) {
    const uint64_t total = chunk == 512 ? 512 * MiB : 2048 * MiB;
    const auto t = Clock::now();
    const uint64_t got = read_loop(path, chunk, 0, total, nullptr);
    const double s = seconds_since(t);
    std::printf("  %7zu B reads: %8.1f MiB/s\n", chunk, static_cast<double>(got) / MiB / s);
  }
}

void accuracy(const std::string& path) {
  // The meter lets the first 4 MiB after an idle spell through at once and
  // paces in steps of 4 MiB, so the rate is taken after a 1 s warm-up over at
  // least 3 s and at least 40 steps (one step more or less: 2.5 %).
  std::printf("achieved rate against the limit (after 1 s of warm-up):\n");
  for (uint64_t limit : {20, 80, 300}) {
    for (int threads = 1; threads <= 4; ++threads) {
      set_scan_speed_limit(scan_speed_limit_from_mb(limit));
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> bytes{0};
      std::vector<std::thread> pool;
      for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
          read_loop(path, 64 * 1024, static_cast<uint64_t>(i) * 64 * MiB, UINT64_MAX, &stop, &bytes);
        });
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const uint64_t before = bytes.load();
      const auto t = Clock::now();
      const double window = std::max(3.0, 40.0 * 4 / static_cast<double>(limit));
      std::this_thread::sleep_for(std::chrono::duration<double>(window));
      const double rate = static_cast<double>(bytes.load() - before) / MiB / seconds_since(t);
      stop = true;
      for (auto& th : pool) th.join();
      std::printf("  limit %3llu MiB/s, %d thread(s): %7.2f MiB/s (%+.1f %%)\n",
                  static_cast<unsigned long long>(limit), threads, rate,
                  (rate / static_cast<double>(limit) - 1) * 100);
    }
  }
}

void second_reader_latency(const std::string& path) {
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  set_scan_speed_limit(scan_speed_limit_from_mb(80));
  std::atomic<bool> stop{false};
  std::thread throttled([&] { read_loop(path, 64 * 1024, 0, UINT64_MAX, &stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto r = open_device_reader(path, kFileSize, 0);
  std::vector<double> ms;
  uint8_t byte;
  for (int i = 0; i < 400; ++i) {
    // A block this reader has not read yet: always a device read.
    const uint64_t at = (128 * MiB + static_cast<uint64_t>(i) * 65'536 * 3) % kFileSize;
    const auto t = Clock::now();
    if (!r->read_cached_at(at, std::span<uint8_t>(&byte, 1))) break;
    ms.push_back(seconds_since(t) * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  stop = true;
  throttled.join();
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  std::printf("second reader, one block while another is throttled at 80 MiB/s (%zu reads):\n"
              "  p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              ms.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
}

}  // namespace

int main() {
  kd::testing::TempDir dir;
  const std::string path = (dir / "source.bin").string();
  auto made = kd::testing::run_command("head -c " + std::to_string(kFileSize) +
                                           " /dev/urandom > " + kd::testing::shell_quote(path) +
                                           " && cat " + kd::testing::shell_quote(path) + " > /dev/null",
                                       300);
  if (made.exit_code != 0) {
    std::fprintf(stderr, "could not make the source file: %s\n", made.output.c_str());
    return 1;
  }
  ceiling(path);
  accuracy(path);
  second_reader_latency(path);
  return 0;
}
