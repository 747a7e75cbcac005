// Recovery of a selection of found files into a destination folder.
#include "commands/commands.h"

namespace kd::shell {

void recover_files(Invocation inv) { answer(inv, not_built("recover_files")); }

}  // namespace kd::shell
