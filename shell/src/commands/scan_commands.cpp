// Scan commands: scan a volume or a lost volume, and cancel a running scan.
#include "commands/commands.h"

namespace kd::shell {

void scan_disk(Invocation inv) { answer(inv, not_built("scan_disk")); }
void scan_lost_volume(Invocation inv) { answer(inv, not_built("scan_lost_volume")); }

void cancel_scan(Invocation inv) {
  scan_cancel_flag(inv)->store(true, std::memory_order_relaxed);
  inv.responder.resolve(nullptr);
}

}  // namespace kd::shell
