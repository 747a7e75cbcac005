/*
 * Attaches an image through losetup and takes the node's path from the command's output. Each
 * successful mount is remembered, and the destructor undoes the layers from the top: mounts,
 * partition nodes, then the device itself.
 */
#include "testing/loop_device.h"

#include <chrono>
#include <thread>

#include "testing/test_support.h"

namespace kd::testing {

LoopDevice::LoopDevice(const std::filesystem::path& image, bool add_partitions) : partitions_(add_partitions) {
  auto r = run_command(std::string("losetup -f --show -r ") + (add_partitions ? "-P " : "") +
                           shell_quote(image.string()),
                       30);
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Both tests must pass before node_ is set, since the destructor detaches whatever node_ names.
  if (r.exit_code != 0 || out.rfind("/dev/loop", 0) != 0) {
    error_ = "losetup failed: " + r.output;
    return;
  }
  node_ = out;
  if (!add_partitions) return;
  run_command("partx -a " + shell_quote(node_) + " 2>/dev/null", 30);
  // The partition nodes appear shortly after.
  for (int i = 0; i < 50 && !std::filesystem::exists(partition(1)); ++i) {
    // Partition 1 gets up to 50 times 20 ms, one second; if it never appears, no error is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LoopDevice::~LoopDevice() {
  // The last mount goes first, so one made inside another is gone before the outer one; if a plain
  // umount fails, a lazy one follows.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    if (run_command("umount " + shell_quote(it->string()), 30).exit_code != 0) {
      run_command("umount -l " + shell_quote(it->string()), 30);
    }
  }
  if (!node_.empty()) {
    if (partitions_) run_command("partx -d " + shell_quote(node_) + " 2>/dev/null", 30);
    run_command("losetup -d " + shell_quote(node_), 30);
  }
}

std::string LoopDevice::name() const { return std::filesystem::path(node_).filename().string(); }

std::string LoopDevice::mount(const std::string& command_prefix, const std::string& device,
                              const std::filesystem::path& mount_point) {
  std::filesystem::create_directories(mount_point);
  auto r = run_command(command_prefix + " " + shell_quote(device) + " " +
                           shell_quote(mount_point.string()),
                       60);
  if (r.exit_code != 0) return "mount failed: " + r.output;
  mounts_.push_back(mount_point);
  return {};
}

}  // namespace kd::testing
