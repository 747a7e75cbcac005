/*
 * Keeps the attached images in a list behind one mutex and empties it in one step at the end.
 */
#include "main/attached_images.h"

#include <algorithm>
#include <cstdio>

#include "platform/disk_image.h"

namespace kd::shell {

void AttachedImages::add(AttachedImage image) {
  MutexLock lock(mu_);
  images_.push_back(std::move(image));
}

// Takes out the first match only; a second entry for the same device would stay.
bool AttachedImages::remove(const std::string& device_path) {
  MutexLock lock(mu_);
  auto it = std::find_if(images_.begin(), images_.end(),
                         [&](const AttachedImage& i) { return i.device_path == device_path; });
  if (it == images_.end()) return false;
  images_.erase(it);
  return true;
}

std::vector<AttachedImage> AttachedImages::list() const {
  MutexLock lock(mu_);
  return images_;
}

void AttachedImages::detach_all() {
  std::vector<AttachedImage> all;
  {
    MutexLock lock(mu_);
    // The swap lets the detach calls run without the lock. An image that fails to detach is
    // reported but not put back.
    all.swap(images_);
  }
  for (const auto& i : all) {
    if (auto r = platform::detach_disk_image(i.device_path); !r) {
      std::fprintf(stderr, "[images] %s\n", r.error().text().c_str());
    }
  }
}

}  // namespace kd::shell
