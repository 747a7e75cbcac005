/*
 * The broker is asked about only when the storage cannot read block devices itself.
 */
#include "disk/elevation.h"

#include "platform/device_access.h"

namespace kd {

bool requires_elevation(platform::Storage& storage) {
  return !storage.can_read_block_devices() && !platform::device_broker_available();
}

bool requires_elevation() { return requires_elevation(platform::system_storage()); }

}  // namespace kd
