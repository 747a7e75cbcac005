// Disk images attached as read-only loop devices through the system's disk
// broker (udisks2), so that a user without root rights can scan one.
#pragma once

#include <string>

#include "common/engine_error.h"

namespace kd::platform {

// Attaches the image file read-only and gives the loop device's node.
// Fails with Platform text that says what to do where no broker runs.
Result<std::string> attach_disk_image(const std::string& image_path);

// Detaches a loop device attached by attach_disk_image.
Result<void> detach_disk_image(const std::string& node);

}  // namespace kd::platform
