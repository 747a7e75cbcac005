// How the program gets a read-only descriptor of a disk, a partition or an
// image file: the one place every reader of source media opens it.
//
// The process opens the node itself where it may (root, or a user in the
// disks' group).  Otherwise it asks the system's disk broker (udisks2 on
// the system bus) for a read-only descriptor, or, where no broker runs, the
// program's own helper, started once through pkexec, which opens the listed
// device read-only and passes the descriptor back over a socket.  Either
// way the descriptor is used exactly as one the process opened itself.
#pragma once

#include <cstdint>
#include <string>

#include "common/engine_error.h"
#include "platform/file_io.h"

namespace kd::platform {

enum class DeviceIo : uint8_t {
  Buffered,
  Direct,  // O_DIRECT: reads past the page cache
};

// Opens path for reading only.  Fails with Platform "open({path}) failed:
// {why}", the why naming the broker or the helper when one was asked.
Result<UniqueFd> open_device_read_only(const std::string& path, DeviceIo io = DeviceIo::Buffered);

// While one lives, device opens on this thread may ask the user for an
// authorization (the broker's password dialog, or starting the helper
// through pkexec).  Elsewhere an open never asks: where an authorization
// is needed and not given yet, it fails (disk listings and health polls
// never pop up a dialog; the work the user starts does).
class DeviceAuthorizationScope {
 public:
  DeviceAuthorizationScope();
  ~DeviceAuthorizationScope();
  DeviceAuthorizationScope(const DeviceAuthorizationScope&) = delete;
  DeviceAuthorizationScope& operator=(const DeviceAuthorizationScope&) = delete;

 private:
  bool previous_;
};

// The opposite, inside such a scope: probes (the disk list reading every
// volume's first bytes) never ask, even within work the user started; only
// the device that work then reads does.
class QuietDeviceOpens {
 public:
  QuietDeviceOpens();
  ~QuietDeviceOpens();
  QuietDeviceOpens(const QuietDeviceOpens&) = delete;
  QuietDeviceOpens& operator=(const QuietDeviceOpens&) = delete;

 private:
  bool previous_;
};

// Whether this thread's device opens may ask the user.
bool device_authorization_allowed();

// Whether a way to read disks without the process's own rights exists:
// the broker answers on the system bus, the helper is connected, or pkexec
// and the helper are installed.
bool device_broker_available();

}  // namespace kd::platform
