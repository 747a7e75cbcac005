// Whether the process lacks the rights to read raw disks, so that the page
// can ask the user to restart it with them.
#pragma once

#include "platform/storage.h"

namespace kd {

// True when the disks cannot be opened for reading (not root, without
// CAP_DAC_READ_SEARCH or CAP_DAC_OVERRIDE, and no disk readable through its
// group), or when that cannot be told.
bool requires_elevation(platform::Storage& storage);
bool requires_elevation();

}  // namespace kd
