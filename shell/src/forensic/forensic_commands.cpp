// Forensic acquisition, audit-log check and acquisition report commands.
#include "commands/commands.h"

namespace kd::shell {

void forensic_acquire(Invocation inv) { answer(inv, not_built("forensic_acquire")); }
void forensic_verify_log(Invocation inv) { answer(inv, not_built("forensic_verify_log")); }
void forensic_report(Invocation inv) { answer(inv, not_built("forensic_report")); }

}  // namespace kd::shell
