// Imaging speed of a loop device over a 4 GiB image, beside the read and
// SHA-256 ceilings measured on the same machine.  Run by hand, as root:
//
//   build/bench/imaging [size_in_MiB]      (default 4096)
//
// It makes the image and the case folder under $TMPDIR (else /tmp) and
// removes both, and detaches the loop device, when it ends.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "disk/device_reader.h"
#include "forensics/acquisition.h"
#include "forensics/audit_log.h"
#include "testing/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t MiB = 1 << 20;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double mb_per_s(uint64_t bytes, double s) { return s > 0 ? static_cast<double>(bytes) / MiB / s : 0; }

bool make_image(const std::string& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> buf(MiB / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (uint64_t done = 0; ok && done < bytes; done += MiB) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    ok = ::write(fd, buf.data(), MiB) == static_cast<ssize_t>(MiB);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Drops clean cached pages so each phase starts from the disk.
void drop_caches() {
  ::sync();
  if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    std::fputs("3\n", f);
    std::fclose(f);
  }
}

// Sequential 1 MiB reads of the device through the cached reader, as the copy does.
double read_ceiling(const std::string& dev, uint64_t bytes) {
  auto reader = kd::open_device_reader(dev, bytes, 0);
  if (!reader) return 0;
  std::vector<uint8_t> buf(MiB);
  const auto t = Clock::now();
  for (uint64_t pos = 0; pos < bytes; pos += MiB) {
    if (!reader->read_cached_at(pos, buf)) return 0;
  }
  return mb_per_s(bytes, seconds_since(t));
}

double sha_ceiling(uint64_t bytes) {
  std::vector<uint8_t> buf = kd::testing::pseudo_random_bytes(MiB, 3);
  kd::Sha256 sha;
  const auto t = Clock::now();
  for (uint64_t done = 0; done < bytes; done += MiB) sha.update(buf);
  (void)sha.finish();
  return mb_per_s(bytes, seconds_since(t));
}

// Sequential 1 MiB writes of a new file and one flush at the end.
double write_ceiling(const std::filesystem::path& path, uint64_t bytes) {
  std::vector<uint8_t> buf = kd::testing::pseudo_random_bytes(MiB, 5);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return 0;
  const auto t = Clock::now();
  bool ok = true;
  for (uint64_t done = 0; ok && done < bytes; done += MiB) ok = ::write(fd, buf.data(), MiB) == static_cast<ssize_t>(MiB);
  ok = ok && ::fsync(fd) == 0;
  const double s = seconds_since(t);
  ::close(fd);
  std::filesystem::remove(path);
  return ok ? mb_per_s(bytes, s) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096) * MiB;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "imaging: needs root (loop device)\n");
    return 2;
  }
  kd::testing::TempDir dir;
  const std::string image = (dir / "source.img").string();
  std::printf("making a %llu MiB source image...\n", static_cast<unsigned long long>(size / MiB));
  if (!make_image(image, size)) {
    std::fprintf(stderr, "imaging: cannot make %s\n", image.c_str());
    return 1;
  }
  auto lo = kd::testing::run_command("losetup -f --show -r " + kd::testing::shell_quote(image), 60);
  std::string dev = lo.output.substr(0, lo.output.find('\n'));
  if (lo.exit_code != 0 || dev.rfind("/dev/loop", 0) != 0) {
    std::fprintf(stderr, "imaging: losetup failed: %s\n", lo.output.c_str());
    return 1;
  }
  struct Detach {
    std::string dev;
    ~Detach() { kd::testing::run_command("losetup -d " + dev, 60); }
  } detach{dev};

  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
  const double sha_mb = sha_ceiling(size);
  std::printf("limit                 2048 MiB/s\n");
  std::printf("SHA-256 ceiling       %8.1f MiB/s\n", sha_mb);
  drop_caches();
  const double write_mb = write_ceiling(dir / "write-test.bin", size);
  std::printf("write ceiling         %8.1f MiB/s  (1 MiB writes of a new file, one flush)\n", write_mb);
  bool all_verified = true;
  // Cold: the source is read from the disk.  Warm: the source is in memory,
  // so the hash is the ceiling.
  // A memory file system as destination shows the job's own pace, free of
  // the disk's write speed.
  const auto mem = dir / "mem";
  std::filesystem::create_directory(mem);
  const bool have_mem = kd::testing::run_command("mount -t tmpfs -o size=" + std::to_string(size / MiB + 256) +
                                                     "m tmpfs " + kd::testing::shell_quote(mem.string()), 30)
                            .exit_code == 0;
  struct Unmount {
    std::filesystem::path p;
    bool on;
    ~Unmount() {
      if (on) kd::testing::run_command("umount " + kd::testing::shell_quote(p.string()), 60);
    }
  } unmount{mem, have_mem};
  enum Pass { Cold, Warm, WarmToMemory };
  for (const Pass pass : {Cold, Warm, WarmToMemory}) {
    if (pass == WarmToMemory && !have_mem) continue;
    const bool cold = pass == Cold;
    if (cold) {
      drop_caches();
    } else {
      read_ceiling(dev, size);  // bring the device into memory
    }
    const double read_mb = read_ceiling(dev, size);
    if (cold) drop_caches();
    kd::forensics::AcquisitionEnv env;
    const auto t0 = Clock::now();
    const auto dest = pass == Cold ? dir / "cold" : pass == Warm ? dir / "warm" : mem / "case";
    auto m = kd::forensics::run_acquisition(env, dest,
                                            {"bench-1", "bench", "bench", ""}, kd::VolumeSource{dev, 0, size, false});
    const double total_s = seconds_since(t0);
    if (!m) {
      std::fprintf(stderr, "imaging: acquisition failed: %s\n", m.error().c_str());
      return 1;
    }
    std::filesystem::remove(m->image_path);
    const double copy_s = static_cast<double>(m->finished_ms - m->started_ms) / 1000.0;
    const double verify_s = total_s - copy_s;
    const double copy_mb = mb_per_s(size, copy_s);
    const double lower = std::min({read_mb, sha_mb, 2048.0});
    const double lowest = std::min(lower, write_mb);
    std::printf("[%s]\n", pass == Cold     ? "source on disk (cold), image to disk"
                           : pass == Warm ? "source in memory (warm), image to disk"
                                          : "source in memory (warm), image to a memory file system");
    std::printf("  read ceiling        %8.1f MiB/s  (device through the cached reader, 1 MiB reads)\n", read_mb);
    std::printf("  copy                %8.1f MiB/s  (read+hash+write+flush, %.2f s) = %.0f %% of the lower of read "
                "and SHA-256, %.0f %% of the lowest with write\n",
                copy_mb, copy_s, 100.0 * copy_mb / lower, 100.0 * copy_mb / lowest);
    std::printf("  verify              %8.1f MiB/s  (read back from disk + hash, %.2f s)\n", mb_per_s(size, verify_s),
                verify_s);
    std::printf("  verified=%s sha256=%s\n", m->verified ? "true" : "false", m->sha256.c_str());
    all_verified = all_verified && m->verified;
  }
  return all_verified ? 0 : 1;
}
