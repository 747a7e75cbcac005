// The two managed cancel flags.  Distinct types over the same kind of shared
// atomic boolean, so the application's state registry (one value per type)
// can hold both.  Loads and stores are relaxed: nothing else is synchronised
// through them.
#pragma once

#include "common/cancel_flag.h"

namespace kd::shell {

// Cleared by scan_disk and scan_lost_volume before their worker starts, set
// by cancel_scan, read by the scan loops.
struct ScanCancelFlag {
  CancelFlag flag = make_cancel_flag();
};

// Cleared by recover_files before its worker starts, set by cancel_recovery,
// read by the recovery worker before each file.
struct RecoveryCancelFlag {
  CancelFlag flag = make_cancel_flag();
};

}  // namespace kd::shell
