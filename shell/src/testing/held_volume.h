// A volume for recovery tests that act at a known point of a run: 16 MiB of
// random bytes served as a HeldDevice, and carved files on it.  File 0 is
// small; file 1 is 10 MiB at 1 MiB, and hold() holds the reads of its last
// MiB: past the 8 MiB the run reads ahead of a file, so only the copy of
// file 1 itself reaches it (a carved file is copied 1 MiB at a time).  The
// other files are small, in the volume's last 4 MiB.  Once a read waits
// there, file 0 is done and file 1 is being copied, 9 MiB of it written;
// released, the run goes on.
//
//   HeldVolume vol;
//   if (!vol.device.available()) GTEST_SKIP() << vol.device.error();
//   ASSERT_TRUE(vol.device.ok()) << vol.device.error();
//   ASSERT_TRUE(vol.hold());
//   ... recover vol.files(6) from vol.device.node() ...
//   ASSERT_TRUE(vol.device.wait_for_held_read());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "testing/held_device.h"
#include "testing/test_support.h"

namespace kd::testing {

struct HeldVolume {
  static constexpr uint64_t kMiB = 1 << 20;
  static constexpr uint64_t kSmall = 256 * 1024;

  HeldVolume() : device(written()) {}

  TempDir dir;
  const std::vector<uint8_t> image = pseudo_random_bytes(16 * kMiB, 36);
  HeldDevice device;

  bool hold() { return device.hold({10 * kMiB, kMiB}); }

  static uint64_t offset(size_t i) { return i == 0 ? 0 : i == 1 ? kMiB : 12 * kMiB + (i - 2) * kSmall; }
  static uint64_t size(size_t i) { return i == 1 ? 10 * kMiB : kSmall; }
  static std::string name(size_t i) { return "c" + std::to_string(i) + ".bin"; }
  // The bytes file i must have.
  std::vector<uint8_t> bytes(size_t i) const {
    const auto at = image.begin() + static_cast<long>(offset(i));
    return {at, at + static_cast<long>(size(i))};
  }
  // The request for files 0 .. n-1 (at most 18).
  static Json files(size_t n) {
    Json out = Json::array();
    for (size_t i = 0; i < n; ++i) out.push_back(Json::array({"Carved", offset(i), name(i), "", size(i)}));
    return out;
  }

 private:
  std::filesystem::path written() const {
    write_file(dir / "v.img", image);
    return dir / "v.img";
  }
};

}  // namespace kd::testing
