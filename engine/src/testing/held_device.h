// An image as a read-only block device whose reads a test holds back, so
// that it acts (cancels, kills, takes the destination away) while a job is
// known to be in the middle of its reads instead of slowing the reads down
// and hoping: FaultyFuse serves the image, a loop device without partitions
// over it is the device.
//
//   HeldDevice dev(tmp / "v.img");
//   if (!dev.available()) GTEST_SKIP() << dev.error();
//   ASSERT_TRUE(dev.ok()) << dev.error();
//   ASSERT_TRUE(dev.hold({10 * MiB, MiB}));
//   ... start the job on dev.node() ...
//   ASSERT_TRUE(dev.wait_for_held_read()) << "no read reached the hold";
//   ... cancel ...
//   dev.release();
//
// The loop device reads one request at a time: while a read waits, every
// read of the device queued after it waits too, the read-ahead the kernel
// or the job asks for as well, and the job stands still until release().
// So hold a range that the job reaches only with the read the test means,
// beyond what it asks to be read ahead before.  Released when the guard
// goes away (a test that failed leaves no reader waiting), then detached.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/faulty_fuse.h"
#include "testing/loop_device.h"

namespace kd::testing {

class HeldDevice {
 public:
  // Serves `image` from a mount point beside it.
  explicit HeldDevice(const std::filesystem::path& image);
  ~HeldDevice();
  HeldDevice(const HeldDevice&) = delete;
  HeldDevice& operator=(const HeldDevice&) = delete;

  // False when FUSE is not to be had here (not root, no /dev/fuse, no
  // python3-fusepy): tests skip then.
  bool available() const { return fuse_.ok(); }
  bool ok() const { return error().empty(); }
  // Empty, or why the device could not be made.
  const std::string& error() const { return loop_ ? loop_->error() : fuse_.error(); }
  // "/dev/loop3"
  const std::string& node() const { return loop_->node(); }

  // From now on a read of the device that touches `range` waits until
  // release(); false when the server could not be told.
  bool hold(ByteRange range) { return fuse_.hold(range); }
  void release() { (void)fuse_.release(); }
  // Waits until a read waits at the hold, at most `limit`: true then.
  bool wait_for_held_read(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return fuse_.wait_for_held_read(limit);
  }
  // The server's log: a "HOLD OFFSET SIZE" line for each read held.
  std::string log() const { return fuse_.log(); }

 private:
  FaultyFuse fuse_;
  std::optional<LoopDevice> loop_;
};

}  // namespace kd::testing
