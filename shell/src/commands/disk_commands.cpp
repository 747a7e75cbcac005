// Disk and volume commands: enumeration, details and health, same-volume
// check, elevation, partition tables and the lost-volume search.
#include "commands/commands.h"

namespace kd::shell {

CommandResult list_disks(App&, const CommandArgs&) { return not_built("list_disks"); }
CommandResult disk_details(App&, const CommandArgs&) { return not_built("disk_details"); }
CommandResult is_same_volume(App&, const CommandArgs&) { return not_built("is_same_volume"); }
void requires_elevation(Invocation inv) { answer(inv, not_built("requires_elevation")); }
void list_partitions(Invocation inv) { answer(inv, not_built("list_partitions")); }
void find_lost_volumes(Invocation inv) { answer(inv, not_built("find_lost_volumes")); }

}  // namespace kd::shell
