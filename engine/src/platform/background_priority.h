// Lowers the calling thread to background priority for long disk work (the
// scan and recovery threads), so that interactive work keeps the CPU and the
// disk.  The thread stays there; failures are ignored.
#pragma once

namespace kd::platform {

void enter_background_priority();

}  // namespace kd::platform
