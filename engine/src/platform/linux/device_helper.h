// The device helper's side: it runs with root rights (started through
// pkexec) and opens, for the program that started it, only block devices
// the enumeration lists, read-only, by a path without any symbolic link.
// It never opens a regular file and never opens for writing.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "platform/storage.h"

namespace kd::platform::linux_broker {

struct HelperAnswer {
  UniqueFd fd;  // valid when the device was opened
  int error = 0;
  std::string text;  // why it was refused
};

// The answer to one request ("OPEN r PATH" or "OPEN rd PATH").
HelperAnswer answer_helper_request(std::string_view request, Storage& storage);

// Answers requests on a connected socket until the peer closes it.  Gives 0
// at the peer's end, 1 when the socket failed.
int serve_helper_socket(int sock, Storage& storage);

}  // namespace kd::platform::linux_broker
