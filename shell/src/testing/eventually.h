// Waiting in a test for something another thread brings about, and the
// payloads of a given size the delivery tests emit.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace kd::testing {

// Polls pred every 10 ms until it holds or the time-out passes; gives pred's last answer.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A JSON text of exactly `bytes` bytes that names its number i ("\"i:xxx…\"").
inline std::string numbered_payload(size_t i, size_t bytes) {
  std::string p = "\"" + std::to_string(i) + ":";
  p.append(bytes - p.size() - 1, 'x');
  return p + "\"";
}

}  // namespace kd::testing
