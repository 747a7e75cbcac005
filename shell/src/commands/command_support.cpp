#include <memory>

#include "commands/commands.h"
#include "platform/device_access.h"

namespace kd::shell {

void run_blocking(Invocation inv, std::move_only_function<CommandResult()> job, JobPriority priority) {
  // The responder is shared by the job (normal end) and the abnormal-end
  // report; whichever answers first wins, the other is dropped.
  auto responder = std::make_shared<Responder>(std::move(inv.responder));
  TaskRuntime& rt = inv.app->runtime();
  rt.spawn_blocking(
      [responder, job = std::move(job)]() mutable {
        // The work the user started may ask for the rights to read a disk
        // (the broker's dialog); listings on the main thread never do.
        const platform::DeviceAuthorizationScope may_ask;
        responder->answer(job());
      },
      [responder](std::string text) { responder->reject(std::move(text)); }, priority);
}

}  // namespace kd::shell
