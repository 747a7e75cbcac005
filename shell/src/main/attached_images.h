// The disk images this process attached as loop devices: detached when the
// user asks or when the program ends.
#pragma once

#include <string>
#include <vector>

#include "common/mutex.h"

namespace kd::shell {

struct AttachedImage {
  std::string device_path;
  std::string image_path;
};

class AttachedImages {
 public:
  void add(AttachedImage image);
  // Takes the device out of the list; false when this process did not attach it.
  bool remove(const std::string& device_path);
  std::vector<AttachedImage> list() const;
  // Detaches every image still attached (at the program's end).
  void detach_all();

 private:
  mutable Mutex mu_;
  std::vector<AttachedImage> images_ KD_GUARDED_BY(mu_);
};

}  // namespace kd::shell
