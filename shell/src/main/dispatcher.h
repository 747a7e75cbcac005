// The command dispatcher: the page's 28 commands by name.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "main/invocation.h"

namespace kd::shell {

enum class CommandKind {
  MainThread,  // run to completion on the main thread; the dispatcher answers
  Body,        // a synchronous body on the main thread answers itself
  Task,        // a task on the run time answers when it ends
};

// Every command's name, in the table's order.
std::span<const std::string_view> command_names();

// The kind of a command name, or nullopt when it names no command.
// Matching is exact and case-sensitive.
std::optional<CommandKind> command_kind(std::string_view name);

// Call on the main loop.  True when the name is one of the commands: the
// invocation has been taken and is answered now or by the task it started.
// False for an unknown name: the invocation is left as it was, unanswered.
bool dispatch_command(Invocation& inv);

}  // namespace kd::shell
