// Disk images: attached read-only as loop devices through the system's disk
// broker, listed, and detached when the user asks.
#include <algorithm>

#include "commands/commands.h"
#include "platform/disk_image.h"

namespace kd::shell {

namespace {

Json image_json(const AttachedImage& i) { return Json{{"devicePath", i.device_path}, {"imagePath", i.image_path}}; }

}  // namespace

void attach_disk_image(Invocation inv) {
  auto a = args_of(inv);
  auto path = a.text("imagePath");
  if (!path) return refuse(inv, path.error());
  // Read out before inv is moved into run_blocking. The worker holds it by reference, so the
  // registry must outlive the job.
  AttachedImages& images = inv.app->attached_images();
  run_blocking(std::move(inv), [path = *path, &images]() -> CommandResult {
    auto node = platform::attach_disk_image(path);
    if (!node) return engine_error(node.error());
    AttachedImage image{*node, path};
    // Recorded only once a device node exists, so a failed attach leaves the list as it was.
    images.add(image);
    return image_json(image);
  });
}

void detach_disk_image(Invocation inv) {
  auto a = args_of(inv);
  auto device = a.text("devicePath");
  if (!device) return refuse(inv, device.error());
  AttachedImages& images = inv.app->attached_images();
  run_blocking(std::move(inv), [device = *device, &images]() -> CommandResult {
    // Only what this process attached: never another loop device.
    auto listed = images.list();
    auto it = std::find_if(listed.begin(), listed.end(),
                           [&](const AttachedImage& i) { return i.device_path == device; });
    if (it == listed.end()) return unexpected(device + " was not attached by Kelvadrome");
    // The entry is dropped only after the broker has detached the device. On failure it stays
    // listed, so the user can try the detach again.
    if (auto r = platform::detach_disk_image(device); !r) return engine_error(r.error());
    images.remove(device);
    return nullptr;
  });
}

CommandResult list_attached_images(App& app, const CommandArgs&) {
  Json out = Json::array();
  // With nothing attached the loop adds nothing and the page gets an empty array, not null.
  for (const auto& i : app.attached_images().list()) out.push_back(image_json(i));
  return out;
}

}  // namespace kd::shell
