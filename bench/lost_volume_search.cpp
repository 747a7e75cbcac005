// The lost-volume search over a 2 GiB disk image with the limit at
// 2048 MiB/s, run by hand: build/bench/lost_volume_search
// The image is sparse apart from a few file systems made by mkfs.fat and
// mkntfs, and is removed afterwards.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "device/device_reader.h"
#include "disk/lost_volumes.h"
#include "testing/test_support.h"

using namespace kd;

int main() {
  kd::testing::TempDir dir;
  const std::string img = (dir / "disk.img").string();
  const std::string q = kd::testing::shell_quote(img);
  const std::string part = kd::testing::shell_quote((dir / "n.part").string());
  auto made = kd::testing::run_command(
      "truncate -s 2G " + q + " && mkfs.fat -F 32 --offset 2048 " + q + " 262144 >/dev/null" +
          " && truncate -s 64M " + part + " && mkntfs -q -F -Q " + part + " 2>/dev/null" +
          " && dd if=" + part + " of=" + q + " bs=1M seek=1024 conv=notrunc status=none" +
          " && rm " + part + " && mkfs.fat -F 16 --offset 3000000 " + q + " 65536 >/dev/null",
      300);
  if (made.exit_code != 0) {
    std::fprintf(stderr, "could not make the image: %s\n", made.output.c_str());
    return 1;
  }
  const uint64_t size = std::filesystem::file_size(img);
  set_scan_speed_limit(scan_speed_limit_from_mb(2048));
  for (int run = 0; run < 3; ++run) {
    auto r = open_device_reader(img, size, 0);
    if (!r) return 1;
    const auto t = std::chrono::steady_clock::now();
    auto found = find_lost_volumes_on(*r, size);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    if (!found) {
      std::fprintf(stderr, "search failed: %s\n", found.error().c_str());
      return 1;
    }
    std::printf("lost-volume search, 2 GiB image, limit 2048 MiB/s: %.1f MB/s (%.2f s, %zu candidates)\n",
                static_cast<double>(size) / 1e6 / s, s, found->size());
  }
  return 0;
}
