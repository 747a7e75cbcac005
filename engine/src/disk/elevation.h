// Whether the process has no way to read raw disks, so that the page can
// tell the user what to do.
#pragma once

#include "platform/storage.h"

namespace kd {

// True when the disks cannot be opened for reading (not root, without
// CAP_DAC_READ_SEARCH or CAP_DAC_OVERRIDE, no disk readable through its
// group) and no broker can open them either (udisks2 not on the system bus,
// no device helper to start through pkexec).
bool requires_elevation(platform::Storage& storage);
bool requires_elevation();

}  // namespace kd
