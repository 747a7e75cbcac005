// The NTFS quick scan as the scan command's worker runs it (the volume path
// resolved, then run_scan: background priority, device reader, the MFT pass,
// the directory-index pass) on a read-only loop device over an
// image of about 300,000 small files made by mkntfs and ntfs-3g (a third of
// them deleted), beside `ntfsundelete -s` and `fls -r -d` on the same image
// in the same run.  Prints wall times (min and median of the repeats), MFT
// records per second, the scan's CPU time (all its threads), the time from
// the worker's start to the first Started event and from it to the first
// entries, warm and cold.  Each event's payload is
// checked as the window's event sink checks it (valid UTF-8) before it is
// handed on.
//
// Usage (root): ntfs_mft [FILES [REPEATS]]; KD_BENCH_NTFS_IMAGE=PATH uses an
// image made before (by bench/make_ntfs_files.py) instead of making one;
// KD_BENCH_OURS_ONLY=1 runs only our scans, warm (for a profiler) or, with
// KD_BENCH_COLD=1, cold;
// KD_BENCH_NO_FLS=1 leaves `fls -r -d` out (minutes a run at a million
// records);
// KD_BENCH_DUMP_EVENTS=FILE writes one scan's events (but Progress, whose
// rates vary) to FILE, to compare two builds' results on the same image
// (with KD_BENCH_INCLUDE_EXISTING=1, as a lost volume's scan lists them).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_flag.h"
#include "common/utf.h"
#include "device/device_reader.h"
#include "disk/volume_resolve.h"
#include "ntfs/volume.h"
#include "scan/scan_driver.h"
#include "testing/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class TimingSink final : public kd::EventSink {
 public:
  Clock::time_point start;
  double first_started_ms = -1;
  double index_started_ms = -1;  // Started "directory_index": the MFT pass's end
  double first_batch_ms = -1;    // the first EntryBatch
  uint64_t events = 0;
  FILE* dump = nullptr;
  void emit(std::string_view, std::string payload) override {
    ++events;
    if (!kd::is_valid_utf8(payload)) payload = kd::sanitize_utf8(payload);
    // The event's type and a Started event's phase lie in its first bytes;
    // the bench's own looking costs the scan nothing more than that.
    const std::string_view head = std::string_view(payload).substr(0, 64);
    if (dump && head.find("\"Progress\"") == std::string::npos) {
      std::fwrite(payload.data(), 1, payload.size(), dump);
      std::fputc('\n', dump);
    }
    if (first_started_ms < 0 && head.find("\"Started\"") != std::string::npos) {
      first_started_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (first_batch_ms < 0 && head.find("\"EntryBatch\"") != std::string::npos) {
      first_batch_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (index_started_ms < 0 && head.find("\"directory_index\"") != std::string::npos) {
      index_started_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
};

void drop_caches() {
  ::sync();
  if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    std::fputs("3\n", f);
    std::fclose(f);
  }
}

double seconds_of(const std::string& command) {
  const auto t0 = Clock::now();
  auto r = kd::testing::run_command(command + " > /dev/null 2>&1", 600);
  if (r.exit_code != 0) std::fprintf(stderr, "%s failed (%d)\n", command.c_str(), r.exit_code);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Ours {
  double seconds = 0, started_ms = 0, cpu = 0, index_ms = 0, first_entries_ms = 0;  // first entries: from Started
};

// The process's CPU time: the scan's thread and the MFT's read-ahead thread
// (the peers run as child processes, not counted here).
double scan_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The scan command's worker: resolve the volume path, then scan.
Ours scan_once(const std::string& device, FILE* dump = nullptr) {
  TimingSink sink;
  sink.dump = dump;
  const double cpu0 = scan_cpu_seconds();
  sink.start = Clock::now();
  auto src = kd::resolve_volume_source(device);
  if (!src) {
    std::fprintf(stderr, "resolving %s failed: %s\n", device.c_str(), src.error().text().c_str());
    return {};
  }
  const bool existing = std::getenv("KD_BENCH_INCLUDE_EXISTING") != nullptr;
  auto r = kd::run_scan(sink, *src, false, kd::make_cancel_flag(), existing);
  const double s = std::chrono::duration<double>(Clock::now() - sink.start).count();
  if (!r) std::fprintf(stderr, "scan failed: %s\n", r.error().c_str());
  return {s, sink.first_started_ms, scan_cpu_seconds() - cpu0, sink.index_started_ms,
          sink.first_batch_ms - sink.first_started_ms};
}

struct Stat {
  double min = 0, median = 0;
};
Stat stat_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 300'000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
  kd::testing::TempDir dir;
  std::string image;
  if (const char* given = std::getenv("KD_BENCH_NTFS_IMAGE")) {
    image = given;
  } else {
    image = (dir / "files.img").string();
    const std::string script = std::string(KD_SOURCE_DIR) + "/bench/make_ntfs_files.py";
    std::printf("making %d files with mkntfs + ntfs-3g ...\n", files);
    auto r = kd::testing::run_command("python3 " + kd::testing::shell_quote(script) + " " +
                                          kd::testing::shell_quote(image) + " " + std::to_string(files),
                                      1800);
    if (r.exit_code != 0) {
      std::fprintf(stderr, "making the image failed: %s\n", r.output.c_str());
      return 1;
    }
  }
  const uint64_t size = std::filesystem::file_size(image);
  uint64_t records = 0;
  {
    auto reader = kd::open_device_reader(image, size, 0);
    if (reader) {
      if (auto v = kd::ntfs::open_ntfs_volume(*reader)) records = v->mft_record_count();
    }
  }
  std::printf("image %s: %.0f MiB, %llu MFT records\n", image.c_str(), size / 1048576.0,
              static_cast<unsigned long long>(records));
  const std::string q = kd::testing::shell_quote(image);
  auto attached = kd::testing::run_command("losetup -f --show -r " + q, 30);
  std::string device = attached.output.substr(0, attached.output.find('\n'));
  if (attached.exit_code != 0 || device.empty()) {
    std::fprintf(stderr, "losetup failed: %s\n", attached.output.c_str());
    return 1;
  }
  struct Detach {
    std::string dev;
    ~Detach() { kd::testing::run_command("losetup -d " + kd::testing::shell_quote(dev), 30); }
  } detach{device};
  if (const char* path = std::getenv("KD_BENCH_DUMP_EVENTS")) {
    FILE* f = std::fopen(path, "w");
    if (!f) return 1;
    scan_once(device, f);
    std::fclose(f);
    return 0;
  }
  if (std::getenv("KD_BENCH_OURS_ONLY")) {  // for profiling
    const bool cold = std::getenv("KD_BENCH_COLD") != nullptr;
    for (int i = 0; i < repeats; ++i) {
      if (cold) drop_caches();
      const Ours o = scan_once(device);
      std::printf("%s scan %.3f s (cpu %.3f s, first Started %.1f ms, first entries %.1f ms after it, index pass "
                  "from %.0f ms)\n",
                  cold ? "cold" : "warm", o.seconds, o.cpu, o.started_ms, o.first_entries_ms, o.index_ms);
    }
    return 0;
  }
  const bool no_fls = std::getenv("KD_BENCH_NO_FLS") != nullptr;
  for (const bool cold : {false, true}) {
    std::vector<double> ours, started, cpu, first, undelete, fls;
    if (!cold) {  // warm the page cache
      scan_once(device);
      seconds_of("ntfsundelete -s " + kd::testing::shell_quote(device));
    }
    for (int i = 0; i < repeats; ++i) {
      if (cold) drop_caches();
      const Ours o = scan_once(device);
      ours.push_back(o.seconds);
      started.push_back(o.started_ms);
      first.push_back(o.first_entries_ms);
      cpu.push_back(o.cpu);
      if (cold) drop_caches();
      undelete.push_back(seconds_of("ntfsundelete -s " + kd::testing::shell_quote(device)));
      if (no_fls) continue;
      if (cold) drop_caches();
      fls.push_back(seconds_of("fls -r -d " + kd::testing::shell_quote(device)));
    }
    if (fls.empty()) fls.push_back(0);
    const Stat a = stat_of(ours), s = stat_of(started), c = stat_of(cpu), u = stat_of(undelete), f = stat_of(fls),
               e = stat_of(first);
    std::printf("%s (%d runs):\n", cold ? "cold" : "warm", repeats);
    std::printf("  quick scan        min %.3f s  median %.3f s  (%.2f M records/s median)\n", a.min, a.median,
                records / a.median / 1e6);
    std::printf("  scan CPU          min %.3f s  median %.3f s  (%.2f M records/s of CPU)\n", c.min, c.median,
                records / c.median / 1e6);
    std::printf("  first Started     min %.1f ms median %.1f ms\n", s.min, s.median);
    std::printf("  first entries     min %.1f ms median %.1f ms after Started\n", e.min, e.median);
    std::printf("  ntfsundelete -s   min %.3f s  median %.3f s  ratio (theirs/ours, median) %.2f\n", u.min,
                u.median, u.median / a.median);
    if (!no_fls) {
      std::printf("  fls -r -d         min %.3f s  median %.3f s  ratio (theirs/ours, median) %.2f\n", f.min,
                  f.median, f.median / a.median);
    }
  }
  return 0;
}
