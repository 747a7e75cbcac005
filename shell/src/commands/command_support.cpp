#include <memory>

#include "commands/commands.h"

namespace kd::shell {

void run_blocking(Invocation inv, std::move_only_function<CommandResult()> job, JobPriority priority) {
  // The responder is shared by the job (normal end) and the abnormal-end
  // report; whichever answers first wins, the other is dropped.
  auto responder = std::make_shared<Responder>(std::move(inv.responder));
  TaskRuntime& rt = inv.app->runtime();
  rt.spawn_blocking(
      [responder, job = std::move(job)]() mutable { responder->answer(job()); },
      [responder](std::string text) { responder->reject(std::move(text)); }, priority);
}

}  // namespace kd::shell
