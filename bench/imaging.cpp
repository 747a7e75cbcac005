// Imaging speed: the acquisition job as forensic_acquire runs it (progress
// events, the cancel check, the read-back), on a loop device over a 4 GiB
// image, beside dc3dd (hash=sha256, the image flushed after) and
// `openssl dgst -sha256` of the device (read and hash only: the ceiling the
// job's copy aims at) from the same run.  Run by hand, as root:
//
//   build/bench/imaging [size_in_MiB [repeats [warm]]]      (default 4096 3)
//
// Beside them, from the same run: the device's read speed alone (`dd
// bs=1M` to /dev/null) and SHA-256's speed alone (the engine's Sha256 over
// a 1 MiB buffer in memory, one thread): the goal is 90 % of the lower of
// the two.  `openssl dgst` reads in 8 KiB pieces, so it is not the ceiling.
// "warm" skips the cold passes.
//
// Passes: cold (caches dropped before each run) and warm (the source in
// memory), each with the image written to the disk and to a memory file
// system (free of the disk's write speed).  Prints min and median MiB/s and
// the ratios of the medians.  Everything is made under $TMPDIR (else /tmp)
// and removed after; the loop device is detached.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/event_sink.h"
#include "disk/device_reader.h"
#include "forensics/acquisition.h"
#include "testing/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t MiB = 1 << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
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

void drop_caches() {
  ::sync();
  if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    std::fputs("3\n", f);
    std::fclose(f);
  }
}

void warm_up(const std::string& dev) { kd::testing::run_command("cat " + dev + " > /dev/null", 600); }

// Counts events the way the shell's sink would hand them on.
class CountingSink final : public kd::EventSink {
 public:
  void emit(std::string_view, std::string) override { ++count; }
  std::atomic<uint64_t> count{0};
};

struct Stats {
  std::vector<double> v;
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double median() const {
    if (v.empty()) return 0;
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

// SHA-256 alone on this thread, in 1 MiB updates over memory: MiB/s.
double sha256_alone(uint64_t bytes) {
  std::vector<uint8_t> buf(MiB, 0x5a);
  kd::Sha256 sha;
  const auto t = Clock::now();
  for (uint64_t done = 0; done < bytes; done += MiB) sha.update(buf);
  (void)sha.finish();
  return mb_per_s(bytes, seconds_since(t));
}

void print(const char* name, const Stats& s, const char* note) {
  std::printf("  %-26s min %8.1f  median %8.1f MiB/s  %s\n", name, s.min(), s.median(), note);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096) * MiB;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool warm_only = argc > 3 && std::string(argv[3]) == "warm";
  if (::geteuid() != 0) {
    std::fprintf(stderr, "imaging: needs root (loop device, tmpfs, drop_caches)\n");
    return 2;
  }
  const bool have_dc3dd = kd::testing::have_tool("dc3dd");
  if (!have_dc3dd) std::fprintf(stderr, "imaging: dc3dd not found (apt-get install dc3dd); its column stays 0\n");
  kd::testing::TempDir dir;
  const std::string image = (dir / "source.img").string();
  std::printf("making a %llu MiB source image...\n", static_cast<unsigned long long>(size / MiB));
  if (!make_image(image, size)) {
    std::fprintf(stderr, "imaging: cannot make %s\n", image.c_str());
    return 1;
  }
  auto lo = kd::testing::run_command("losetup -f --show -r " + kd::testing::shell_quote(image), 60);
  const std::string dev = lo.output.substr(0, lo.output.find('\n'));
  if (lo.exit_code != 0 || dev.rfind("/dev/loop", 0) != 0) {
    std::fprintf(stderr, "imaging: losetup failed: %s\n", lo.output.c_str());
    return 1;
  }
  struct Detach {
    std::string dev;
    ~Detach() { kd::testing::run_command("losetup -d " + dev, 60); }
  } detach{dev};
  const auto mem = dir / "mem";
  std::filesystem::create_directory(mem);
  const bool have_mem = kd::testing::run_command("mount -t tmpfs -o size=" + std::to_string(size / MiB + 256) +
                                                     "m kd-bench " + kd::testing::shell_quote(mem.string()), 30)
                            .exit_code == 0;
  struct Unmount {
    std::filesystem::path p;
    bool on;
    ~Unmount() {
      if (on) kd::testing::run_command("umount " + kd::testing::shell_quote(p.string()), 60);
    }
  } unmount{mem, have_mem};

  // The top preset, as the page sets it: no limit.
  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(kd::kUnlimitedScanSpeedMb));
  std::printf("source %s, %d run(s) each, read limit lifted\n", dev.c_str(), repeats);
  bool all_verified = true;
  for (const bool cold : {true, false}) {
    if (cold && warm_only) continue;
    for (const bool to_memory : {false, true}) {
      if (to_memory && !have_mem) continue;
      const std::filesystem::path dest_root = to_memory ? mem : dir.path() / "disk";
      Stats ours, ours_total, dc3dd, openssl, dd_write, dd_read, sha_alone;
      for (int i = 0; i < repeats; ++i) {
        // The job, with what the command gives it.
        if (cold) drop_caches(); else warm_up(dev);
        CountingSink events;
        kd::forensics::AcquisitionEnv env;
        env.events = &events;
        env.cancelled = [] { return false; };
        const auto t0 = Clock::now();
        auto m = kd::forensics::run_acquisition(env, dest_root / "cases", {"bench-1", "bench", "bench", ""},
                                                kd::VolumeSource{dev, 0, size, false});
        const double total_s = seconds_since(t0);
        if (!m) {
          std::fprintf(stderr, "imaging: acquisition failed: %s\n", m.error().c_str());
          return 1;
        }
        all_verified = all_verified && m->verified;
        std::filesystem::remove(m->image_path);
        ours.v.push_back(mb_per_s(size, static_cast<double>(m->finished_ms - m->started_ms) / 1000.0));
        ours_total.v.push_back(mb_per_s(size, total_s));

        // dc3dd: read, hash and write, then the image flushed as ours is.
        if (have_dc3dd) {
          if (cold) drop_caches(); else warm_up(dev);
          const std::string out = (dest_root / "dc3dd.img").string();
          const auto t1 = Clock::now();
          auto r = kd::testing::run_command("dc3dd if=" + dev + " of=" + kd::testing::shell_quote(out) +
                                                " hash=sha256 >/dev/null 2>&1 && sync " + kd::testing::shell_quote(out),
                                            1200);
          const double s = seconds_since(t1);
          std::filesystem::remove(out);
          if (r.exit_code == 0) dc3dd.v.push_back(mb_per_s(size, s));
        }
        // dd: the destination's own write speed (no read, no hash), flushed.
        {
          const std::string out = (dest_root / "dd.bin").string();
          const auto t3 = Clock::now();
          auto r = kd::testing::run_command("dd if=/dev/zero of=" + kd::testing::shell_quote(out) + " bs=1M count=" +
                                                std::to_string(size / MiB) + " conv=fsync status=none",
                                            1200);
          const double s = seconds_since(t3);
          std::filesystem::remove(out);
          if (r.exit_code == 0) dd_write.v.push_back(mb_per_s(size, s));
        }
        // The device's read speed alone, and SHA-256's alone.
        if (cold) drop_caches(); else warm_up(dev);
        {
          const auto t4 = Clock::now();
          auto r = kd::testing::run_command("dd if=" + dev + " of=/dev/null bs=1M status=none", 1200);
          const double s = seconds_since(t4);
          if (r.exit_code == 0) dd_read.v.push_back(mb_per_s(size, s));
        }
        sha_alone.v.push_back(sha256_alone(std::min<uint64_t>(size, 2048 * MiB)));
        // openssl: read and hash only.
        if (cold) drop_caches(); else warm_up(dev);
        const auto t2 = Clock::now();
        auto r = kd::testing::run_command("openssl dgst -sha256 " + dev + " >/dev/null", 1200);
        const double s = seconds_since(t2);
        if (r.exit_code == 0) openssl.v.push_back(mb_per_s(size, s));
      }
      std::printf("[%s source, image to %s]\n", cold ? "cold" : "warm", to_memory ? "a memory file system" : "the disk");
      print("ours: copy (to manifest)", ours, "read+hash+write+final flush");
      print("ours: with read-back", ours_total, "the whole job, verification included");
      print("dc3dd hash=sha256 + sync", dc3dd, "read+hash+write+flush");
      print("openssl dgst -sha256", openssl, "read+hash, no write");
      print("dd write + fsync", dd_write, "the destination's write speed alone");
      print("dd read (bs=1M)", dd_read, "the source's read speed alone");
      print("SHA-256 alone (1 thread)", sha_alone, "hashing memory, no I/O");
      const double ceiling = std::min(openssl.median(), dd_write.median());
      const double goal = std::min(dd_read.median(), sha_alone.median());
      std::printf("  ratios of medians: ours/openssl %.2f  ours/dc3dd %.2f  ours/min(openssl, dd write) %.2f\n",
                  openssl.median() > 0 ? ours.median() / openssl.median() : 0,
                  dc3dd.median() > 0 ? ours.median() / dc3dd.median() : 0, ceiling > 0 ? ours.median() / ceiling : 0);
      std::printf("  ours/min(read, SHA-256) %.2f   ours/min(read, SHA-256, dd write + fsync) %.2f\n",
                  goal > 0 ? ours.median() / goal : 0,
                  std::min(goal, dd_write.median()) > 0 ? ours.median() / std::min(goal, dd_write.median()) : 0);
      std::fflush(stdout);
    }
  }
  return all_verified ? 0 : 1;
}
