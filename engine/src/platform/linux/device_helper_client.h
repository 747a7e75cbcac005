// The program's side of its device helper: started once through pkexec
// (the user authorizes it once for the process's life), then asked for each
// device over a socket; it ends when the program does.
//
// KD_DEVICE_HELPER_FD names an inherited descriptor already connected to a
// running helper (tests start it with root rights in place of pkexec).
#pragma once

#include <string>

#include "common/expected.h"
#include "platform/file_io.h"

namespace kd::platform::linux_broker {

// Whether the helper is connected, or pkexec, polkit and the helper exist.
bool device_helper_available();

// A read-only descriptor of a listed block device from the helper.  Starts
// the helper when it does not run yet, only when interactive.
Expected<UniqueFd, std::string> device_helper_open(const std::string& path, bool direct, bool interactive);

}  // namespace kd::platform::linux_broker
