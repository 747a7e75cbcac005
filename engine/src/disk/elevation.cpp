#include "disk/elevation.h"

namespace kd {

bool requires_elevation(platform::Storage& storage) { return !storage.can_read_block_devices(); }

bool requires_elevation() { return requires_elevation(platform::system_storage()); }

}  // namespace kd
