// Imaging speed: the acquisition job as forensic_acquire runs it (progress
// events, the cancel check, the read-back), on a loop device over a 4 GiB
// image, beside dc3dd (hash=sha256, the image flushed after) and
// `openssl dgst -sha256` of the device (read and hash only) from the same
// run.  Run by hand, as root:
//
//   build/bench/imaging [size_in_MiB [repeats [warm|cold|both [disk|memory|both]]]]
//                                                  (default 4096 3 both both)
//
// Beside them, from the same run: the device's read speed alone (`dd
// bs=1M` to /dev/null), SHA-256's speed alone (the engine's Sha256 over a
// 1 MiB buffer in memory, one thread), and the destination's own write
// (dd, flushed) and direct read speeds.  `openssl dgst` reads in 8 KiB
// pieces, so it is not the ceiling.
//
// The job hashes every byte twice: once while copying (bounded by the lower
// of the read and SHA-256 speeds, and the destination's write) and once
// reading the image back from the disk, which runs behind the copy on
// threads of its own and finishes once the image is flushed and closed.
// The bench prints the copy, the rest of the read-back after the close
// (and how much of the image was read back before it), and the whole job,
// each against its bound; and the whole job against both bounds taken one
// after the other, as a read-back that waited for the copy would be.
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

#include "bench_stats.h"
#include "common/crypto.h"
#include "common/event_sink.h"
#include "device/device_reader.h"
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

using kd::bench::Stats;

// SHA-256 alone on this thread, in 1 MiB updates over memory: MiB/s.
double sha256_alone(uint64_t bytes) {
  std::vector<uint8_t> buf(MiB, 0x5a);
  kd::Sha256 sha;
  const auto t = Clock::now();
  for (uint64_t done = 0; done < bytes; done += MiB) sha.update(buf);
  (void)sha.finish();
  return mb_per_s(bytes, seconds_since(t));
}

// The machine's load (1, 5 and 15 minutes): the figures of a busy machine
// are read as ratios.
std::string load_text() {
  std::string s;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, f)) s = buf;
    std::fclose(f);
  }
  const auto cut = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return cut == std::string::npos ? s : s.substr(0, cut);
}

void print(const char* name, const Stats& s, const char* note) {
  std::printf("  %-26s min %8.1f  median %8.1f MiB/s  %s\n", name, s.min(), s.median(), note);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096) * MiB;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string passes = argc > 3 ? argv[3] : "both";
  const std::string dests = argc > 4 ? argv[4] : "both";
  if ((passes != "warm" && passes != "cold" && passes != "both") ||
      (dests != "disk" && dests != "memory" && dests != "both")) {
    std::fprintf(stderr, "usage: imaging [size_in_MiB [repeats [warm|cold|both [disk|memory|both]]]]\n");
    return 2;
  }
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
    if ((cold && passes == "warm") || (!cold && passes == "cold")) continue;
    for (const bool to_memory : {false, true}) {
      if ((to_memory && (!have_mem || dests == "disk")) || (!to_memory && dests == "memory")) continue;
      const std::filesystem::path dest_root = to_memory ? mem : dir.path() / "disk";
      std::filesystem::create_directories(dest_root);
      Stats st_read, st_hash, st_write, st_wait, st_flush, st_pipe, st_around;
      Stats ours, ours_total, read_back, dc3dd, openssl, dd_write, dest_read, dd_read, sha_alone, during;
      for (int i = 0; i < repeats; ++i) {
        // The job, with what the command gives it.
        if (cold) drop_caches(); else warm_up(dev);
        CountingSink events;
        kd::forensics::AcquisitionEnv env;
        env.events = &events;
        env.cancelled = [] { return false; };
        kd::forensics::AcquisitionTimes times;
        env.times = &times;
        const auto t0 = Clock::now();
        auto m = kd::forensics::run_acquisition(env, dest_root / "cases", {"bench-1", "bench", "bench", ""},
                                                kd::VolumeSource{dev, 0, size, false});
        const double total_s = seconds_since(t0);
        if (!m) {
          std::fprintf(stderr, "imaging: acquisition failed: %s\n", m.error().text().c_str());
          return 1;
        }
        all_verified = all_verified && m->verified;
        std::filesystem::remove(m->image_path);
        const double copy_s = static_cast<double>(m->finished_ms - m->started_ms) / 1000.0;
        ours.v.push_back(mb_per_s(size, copy_s));
        ours_total.v.push_back(mb_per_s(size, total_s));
        read_back.v.push_back(times.read_back_s);
        during.v.push_back(100.0 * static_cast<double>(times.read_back_during_copy) / static_cast<double>(size));
        st_read.v.push_back(mb_per_s(size, times.read_s));
        st_hash.v.push_back(mb_per_s(size, times.hash_s));
        st_write.v.push_back(mb_per_s(size, times.write_s));
        st_wait.v.push_back(times.hash_wait_s);
        st_flush.v.push_back(times.flush_s);
        st_pipe.v.push_back(times.copy_s);
        st_around.v.push_back(total_s - times.copy_s);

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
        // dd: the destination's own write speed (no read, no hash), flushed;
        // then its read speed, direct as the read-back reads.
        {
          const std::string out = (dest_root / "dd.bin").string();
          const auto t3 = Clock::now();
          auto r = kd::testing::run_command("dd if=/dev/zero of=" + kd::testing::shell_quote(out) + " bs=1M count=" +
                                                std::to_string(size / MiB) + " conv=fsync status=none",
                                            1200);
          const double s = seconds_since(t3);
          if (r.exit_code == 0) dd_write.v.push_back(mb_per_s(size, s));
          const auto t5 = Clock::now();
          auto rd = kd::testing::run_command("dd if=" + kd::testing::shell_quote(out) +
                                                 " of=/dev/null bs=1M iflag=direct status=none",
                                             1200);
          const double s5 = seconds_since(t5);
          if (rd.exit_code == 0) dest_read.v.push_back(mb_per_s(size, s5));
          std::filesystem::remove(out);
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
      std::printf("[%s source, image to %s; load %s]\n", cold ? "cold" : "warm",
                  to_memory ? "a memory file system" : "the disk", load_text().c_str());
      print("ours: copy (to manifest)", ours, "read+hash+write+final flush");
      std::printf("  %-26s min %8.2f  median %8.2f s      the rest read back and hashed after the close; "
                  "%.0f %% (median) read back during the copy\n",
                  "ours: read-back tail", read_back.min(), read_back.median(), during.median());
      print("ours: the whole job", ours_total, "copy and read-back, as the user waits for it");
      std::printf("  in the job, each stage's own speed (its busy time; median): read %.0f, hash %.0f, write %.0f MiB/s;\n"
                  "    the hash waited %.2f s for chunks, the final flush and close took %.2f s; the copy's\n"
                  "    threads ran %.2f s, the rest of the job (folders, log, image file, flush, read-back\n"
                  "    tail, manifest) %.2f s\n",
                  st_read.median(), st_hash.median(), st_write.median(), st_wait.median(), st_flush.median(),
                  st_pipe.median(), st_around.median());
      print("dc3dd hash=sha256 + sync", dc3dd, "read+hash+write+flush (no read-back)");
      print("openssl dgst -sha256", openssl, "read+hash, no write");
      print("dd write + fsync", dd_write, "the destination's write speed alone");
      print("dd read of it (direct)", dest_read, "the destination's read speed alone");
      print("dd read (bs=1M)", dd_read, "the source's read speed alone");
      print("SHA-256 alone (1 thread)", sha_alone, "hashing memory, no I/O");
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
      const double sha = sha_alone.median();
      const double copy_bound = std::min({dd_read.median(), sha, dd_write.median()});
      const double back_bound = std::min(dest_read.median(), sha);
      const double both_bound = copy_bound > 0 && back_bound > 0 ? 1 / (1 / copy_bound + 1 / back_bound) : 0;
      std::printf("  ratios of medians: ours copy/openssl %.2f  ours copy/dc3dd %.2f  ours whole job/dc3dd %.2f\n",
                  ratio(ours.median(), openssl.median()), ratio(ours.median(), dc3dd.median()),
                  ratio(ours_total.median(), dc3dd.median()));
      std::printf("  copy/min(read, SHA-256) %.2f  copy/min(read, SHA-256, dd write) %.2f\n",
                  ratio(ours.median(), std::min(dd_read.median(), sha)), ratio(ours.median(), copy_bound));
      std::printf("  whole job/min(read, SHA-256) %.2f  whole job/min(read, SHA-256, dd write) %.2f  "
                  "whole job/(both bounds one after the other, %.0f MiB/s) %.2f\n",
                  ratio(ours_total.median(), std::min(dd_read.median(), sha)), ratio(ours_total.median(), copy_bound),
                  both_bound, ratio(ours_total.median(), both_bound));
      std::fflush(stdout);
    }
  }
  return all_verified ? 0 : 1;
}
