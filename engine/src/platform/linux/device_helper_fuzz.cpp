// The device helper's request reading, on any bytes: it answers without
// crashing, and on a machine that lists no disks it never opens anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/device_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto storage = kd::platform::make_storage(
      {"/nonexistent/sys", "/nonexistent/dev", "/nonexistent/mountinfo", "/nonexistent/udev"});
  auto answer = kd::platform::linux_broker::answer_helper_request(
      std::string_view(reinterpret_cast<const char*>(data), size), *storage);
  if (answer.fd) __builtin_trap();
  return 0;
}
