// udisks2, the system's disk broker, over D-Bus (GIO's GDBus): a read-only
// descriptor of a block device after the broker's polkit check, and loop
// devices over image files.  The system bus is the one
// DBUS_SYSTEM_BUS_ADDRESS names, else the standard socket.
#pragma once

#include <string>

#include "common/expected.h"
#include "platform/file_io.h"

namespace kd::platform::linux_broker {

struct BrokerFailure {
  bool unavailable = false;  // no bus, or udisks2 neither runs nor can be started
  bool unknown_device = false;  // udisks2 has no object for the node
  std::string text;
};

// Whether a service runs on the system bus or can be started there.
bool system_service_available(const char* name);

// Whether udisks2 runs on the system bus or can be started there.
bool udisks_available();

// Block.OpenDevice("r") of the node, with O_DIRECT when asked.  interactive:
// the broker may ask the user (its password dialog); otherwise a needed
// authorization fails at once.
Expected<UniqueFd, BrokerFailure> udisks_open_device(const std::string& node, bool direct, bool interactive);

// Manager.LoopSetup over an image file opened read-only, with the
// "read-only" option: the loop device's node.
Expected<std::string, BrokerFailure> udisks_loop_setup(int image_fd, bool interactive);

// Loop.Delete of a loop device's node.
Expected<void, BrokerFailure> udisks_loop_delete(const std::string& node);

}  // namespace kd::platform::linux_broker
