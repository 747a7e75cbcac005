// The lost-volume search over a 2 GiB disk image with the limit at
// 2048 MiB/s, run by hand: build/bench/lost_volume_search
// The image is sparse apart from a few file systems made by mkfs.fat and
// mkntfs, and is removed afterwards.  Each run starts with the image's pages out
// of the page cache and prints its CPU per GB and the machine's page cache
// growth (/proc/meminfo's Cached) during the search.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "device/device_reader.h"
#include "disk/lost_volumes.h"
#include "testing/test_support.h"

using namespace kd;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The machine's page cache in bytes (/proc/meminfo's Cached).
double cached_bytes() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Cached:", 0) == 0) return std::stod(line.substr(7)) * 1024;
  }
  return 0;
}

// The image's pages out of the page cache, so that every run starts cold.
void evict(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

}  // namespace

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
    evict(img);
    const double cached0 = cached_bytes();
    const double cpu0 = cpu_seconds();
    const auto t = std::chrono::steady_clock::now();
    auto found = find_lost_volumes_on(*r, size);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    const double cpu = cpu_seconds() - cpu0;
    const double cached = cached_bytes() - cached0;
    if (!found) {
      std::fprintf(stderr, "search failed: %s\n", found.error().c_str());
      return 1;
    }
    std::printf("lost-volume search, 2 GiB image, limit 2048 MiB/s: %.1f MB/s (%.2f s, %zu candidates), %.2f CPU s "
                "per GB, page cache %+.0f MB\n",
                static_cast<double>(size) / 1e6 / s, s, found->size(), cpu / (static_cast<double>(size) / 1e9),
                cached / 1e6);
  }
  return 0;
}
