/*
 * Puts the loop device over a working server only, and releases held reads before detaching.
 */
#include "testing/held_device.h"

namespace kd::testing {

HeldDevice::HeldDevice(const std::filesystem::path& image)
    : fuse_(image, {}, image.string() + ".fuse") {
  if (fuse_.ok()) loop_.emplace(fuse_.file(), false);
}

HeldDevice::~HeldDevice() {
  release();
  loop_.reset();
}

}  // namespace kd::testing
