// What the program and its device helper say over their socket (a
// SOCK_SEQPACKET pair: one message per request or answer).
//   request:  "OPEN r PATH" (buffered) or "OPEN rd PATH" (O_DIRECT)
//   answer:   "OK" with the descriptor attached (SCM_RIGHTS), or
//             "ERR ERRNO TEXT"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_io.h"

namespace kd::platform::linux_broker {

inline constexpr size_t kHelperMaxMessage = 8192;

std::string helper_open_request(std::string_view path, bool direct);

// Sends one message, with a descriptor when fd >= 0.
FileResult<void> send_helper_message(int sock, std::string_view text, int fd = -1);

struct HelperMessage {
  std::string text;
  UniqueFd fd;  // the descriptor that came with it, if any
};
// Receives one message; an empty text with no error is the peer's end.
// More than one descriptor, or a message cut short, is a failure (EPROTO).
FileResult<HelperMessage> receive_helper_message(int sock);

}  // namespace kd::platform::linux_broker
