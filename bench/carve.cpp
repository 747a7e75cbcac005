// Deep-scan speed on the path the user gets: the scan driver's whole scan of
// a FAT32 volume (boot sector, FAT pass, then the deep scan with every
// carver, at the scan's real background priority, through the cached device
// reader) with the read-rate limit lifted.  The volume is a 4 GiB image of
// real files written cluster by cluster into its data area with no directory
// entries (a formatted card): files from /usr/share and /usr/lib, and photos
// made with cjpeg from the pictures found on this machine.  photorec runs on
// the same image in the same run, warm and cold, and the ratio is printed for
// the deep-scan phase and for the whole scan (file-system phase included),
// with the bytes each read per byte of the volume.  Each deep scan's CPU per
// GB (user and system) and the page cache's growth while it runs (the
// machine's Cached, and the image's own pages in the cache before and after
// the scan) are printed beside it.
//
//   build/bench/carve [volume MiB, default 4096] [repeats, default 3]
//
// KD_CARVE_IMAGE=PATH keeps the volume at PATH (and uses it when it exists),
// for profiling; remove it after.  KD_CARVE_EVENTS=PATH writes every event of
// each scan but its timing to PATH (the last scan's stays), to compare the
// entries and events of two builds.  KD_CARVE_QUICK=1 runs the warm scans
// only (no cold runs, no photorec).  KD_CARVE_WORKERS=N asks for N carving
// workers (default: one per core; the pass takes at most 8).  KD_CARVE_RAW=1
// zeroes the boot sector and its backup first, so that no file system is
// recognised and the deep scan carves the whole unrecognised volume.
// KD_CARVE_NO_PHOTOREC=1 leaves photorec out (at 64 GiB it takes about an
// hour a run).  KD_CARVE_LOOP=1 scans the image through a read-only loop device (what
// "Open disk image..." attaches) instead of the file itself: its direct reads
// are served by the loop driver from the image's pages in the page cache when
// they are there (warm), as a user's attached image is; the loop driver's
// copy runs in a kernel thread, outside this process's CPU figures.
//
// Needs root for the cold runs (drop_caches); photorec from Debian's testdisk.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel_flag.h"
#include "common/event_sink.h"
#include "device/device_reader.h"
#include "scan/scan_driver.h"
#include "carve/carve_loop.h"
#include "testing/test_support.h"

namespace {

namespace fs = std::filesystem;
using kd::testing::run_command;
using kd::testing::shell_quote;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint64_t proc_value(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::stoull(line.substr(n));
  }
  return 0;
}

double cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double system_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

// The bytes of the file held in the page cache (mincore over a mapping of
// it, which brings nothing in).
uint64_t cached_bytes_of(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const uint64_t size = fs::file_size(file);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  uint64_t held = 0;
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (map != MAP_FAILED) {
    std::vector<unsigned char> in((size + page - 1) / page);
    if (::mincore(map, size, in.data()) == 0) {
      for (unsigned char c : in) held += c & 1;
    }
    ::munmap(map, size);
  }
  ::close(fd);
  return held * page;
}

// Records when the deep scan starts and the scan finishes, and counts entries.
class TimingSink final : public kd::EventSink {
 public:
  explicit TimingSink(const char* dump_path) {
    if (dump_path && *dump_path) dump.open(dump_path);
  }
  void emit(std::string_view, std::string payload) override {
    if (dump.is_open()) dump << without_timing(payload) << "\n";
    if (payload.find("\"type\":\"Started\"") != std::string::npos &&
        payload.find("deep_scan") != std::string::npos) {
      deep_start = now_s();
      deep_rchar = proc_value("/proc/self/io", "rchar: ");
      deep_cpu = cpu_seconds();
      deep_sys = system_seconds();
      deep_cached = proc_value("/proc/meminfo", "Cached:") * 1024;
      // The peak RSS of the phases before, and from here the deep scan's own.
      before_peak = proc_value("/proc/self/status", "VmHWM:") * 1024;
      deep_rss0 = proc_value("/proc/self/status", "VmRSS:") * 1024;
      std::ofstream("/proc/self/clear_refs") << "5\n";
    } else if (payload.find("\"type\":\"Finished\"") != std::string::npos) {
      finished = now_s();
      end_rchar = proc_value("/proc/self/io", "rchar: ");
      end_cpu = cpu_seconds();
      end_sys = system_seconds();
      end_cached = proc_value("/proc/meminfo", "Cached:") * 1024;
    } else if (payload.rfind("{\"type\":\"EntryBatch\"", 0) == 0) {
      for (size_t p = 0; (p = payload.find("\"record_number\"", p)) != std::string::npos; ++p) ++entries;
    }
  }
  double deep_start = 0;
  double finished = 0;
  uint64_t deep_rchar = 0, end_rchar = 0;  // bytes read by the process then
  uint64_t before_peak = 0, deep_rss0 = 0;  // bytes
  double deep_cpu = 0, end_cpu = 0;
  double deep_sys = 0, end_sys = 0;       // system CPU seconds
  uint64_t deep_cached = 0, end_cached = 0;  // the machine's page cache (bytes)
  uint64_t entries = 0;
  std::ofstream dump;  // every event but its timing, for comparing two builds' scans

  // The event with its mb_per_sec and elapsed_ms values cut out.
  static std::string without_timing(std::string s) {
    for (const char* key : {"\"mb_per_sec\":", "\"elapsed_ms\":"}) {
      const size_t at = s.find(key);
      if (at == std::string::npos) continue;
      const size_t from = at + std::strlen(key);
      const size_t to = s.find_first_of(",}", from);
      s.replace(from, to - from, "0");
    }
    return s;
  }
};

void drop_caches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

void warm(const fs::path& image) { run_command("cat " + shell_quote(image.string()) + " > /dev/null", 600); }

struct Run {
  double cpu = 0;         // CPU seconds of the whole scan, all threads
  double disk_per_byte = 0;  // bytes the process made the storage read
  double seconds = 0;     // the deep-scan phase
  double whole = 0;       // the whole scan
  double read_per_byte = 0;
  double deep_read_per_byte = 0;  // the deep-scan phase alone
  double deep_cpu = 0;
  double deep_sys = 0;       // of deep_cpu, in the kernel
  int64_t cached_growth = 0;  // the machine's page cache during the deep scan
  uint64_t image_cached_before = 0, image_cached_after = 0;  // the image's bytes in the page cache
  uint64_t peak_rss = 0;  // bytes, the deep scan's own
  uint64_t start_rss = 0;  // when the deep scan starts
  uint64_t before_peak = 0;  // of the phases before it
  uint64_t entries = 0;
};

Run scan_once(const fs::path& image, const fs::path& source, uint64_t size) {
  std::ofstream("/proc/self/clear_refs") << "5\n";  // resets the peak RSS
  const uint64_t read0 = proc_value("/proc/self/io", "rchar: ");
  const uint64_t disk0 = proc_value("/proc/self/io", "read_bytes: ");
  const double cpu0 = cpu_seconds();
  TimingSink sink(std::getenv("KD_CARVE_EVENTS"));
  const uint64_t image_cached0 = cached_bytes_of(image);
  const double t0 = now_s();
  // The heap while the scan runs: the most in use and the most held free in the arenas.
  std::atomic<bool> scanning{true};
  size_t heap_used = 0, heap_free = 0;
  std::thread heap_watch([&] {
    while (scanning.load()) {
      const struct mallinfo2 mi = mallinfo2();
      heap_used = std::max(heap_used, mi.uordblks + mi.hblkhd);
      heap_free = std::max(heap_free, mi.fordblks);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto r = kd::run_scan(sink, kd::VolumeSource{source.string(), 0, size, false}, true, kd::make_cancel_flag());
  scanning.store(false);
  heap_watch.join();
  std::printf("    heap during the scan: at most %.0f MB in use, %.0f MB free in the arenas\n",
              static_cast<double>(heap_used) / 1e6, static_cast<double>(heap_free) / 1e6);
  Run out;
  if (!r) std::printf("  scan failed: %s\n", r.error().c_str());
  out.seconds = sink.finished - sink.deep_start;
  out.whole = sink.finished - t0;
  out.read_per_byte = static_cast<double>(proc_value("/proc/self/io", "rchar: ") - read0) / static_cast<double>(size);
  out.peak_rss = proc_value("/proc/self/status", "VmHWM:") * 1024;
  out.start_rss = sink.deep_rss0;
  out.before_peak = sink.before_peak;
  out.cpu = cpu_seconds() - cpu0;
  out.disk_per_byte = static_cast<double>(proc_value("/proc/self/io", "read_bytes: ") - disk0) / static_cast<double>(size);
  out.entries = sink.entries;
  out.deep_read_per_byte = static_cast<double>(sink.end_rchar - sink.deep_rchar) / static_cast<double>(size);
  out.deep_cpu = sink.end_cpu - sink.deep_cpu;
  out.deep_sys = sink.end_sys - sink.deep_sys;
  out.cached_growth = static_cast<int64_t>(sink.end_cached) - static_cast<int64_t>(sink.deep_cached);
  out.image_cached_before = image_cached0;
  out.image_cached_after = cached_bytes_of(image);
  return out;
}

// photorec's time; its bytes read (the reaped child's counters come to this
// process) go to *read.
double photorec_once(const fs::path& dir, const fs::path& image, uint64_t* files, double* cpu, uint64_t* read) {
  const fs::path out = dir / "photorec-out";
  fs::remove_all(out);
  fs::create_directories(out);
  const std::string cmd = "cd " + shell_quote(dir.string()) + " && photorec /log /d " +
                          shell_quote((out / "f").string()) + " /cmd " + shell_quote(image.string()) +
                          " partition_none,blocksize,4096,fileopt,everything,enable,wholespace,search >/dev/null 2>&1";
  const double t = now_s();
  const double c0 = cpu_seconds(RUSAGE_CHILDREN);
  const uint64_t read0 = proc_value("/proc/self/io", "rchar: ");
  const auto r = run_command(cmd, 3600);
  const double s = now_s() - t;
  *read = proc_value("/proc/self/io", "rchar: ") - read0;
  *cpu = cpu_seconds(RUSAGE_CHILDREN) - c0;
  if (r.exit_code != 0) std::printf("  photorec exit %d: %.200s\n", r.exit_code, r.output.c_str());
  *files = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) *files += e.is_regular_file();
  fs::remove_all(out);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Photos: every picture found here, scaled to three widths and encoded by cjpeg.
std::vector<fs::path> make_photos(const fs::path& dir) {
  const fs::path photos = dir / "photos";
  fs::create_directories(photos);
  const std::string script =
      "cd " + shell_quote(photos.string()) +
      " && find /usr/share /usr/lib /root/.rustup -xdev -type f \\( -iname '*.png' -o -iname '*.jpg' \\) "
      "-size +40k 2>/dev/null | sort | awk '{print NR\" \"$0}' | while read n f; do for w in 1600 3000 4600; do "
      "echo \"$n $w $f\"; done; done | xargs -P 4 -L 1 sh -c '"
      "case \"$2\" in *.png|*.PNG) dec=pngtopnm;; *) dec=djpeg;; esac; "
      "q=$((80 + ($0 * 7 + $1) % 16)); extra=; [ $(($0 % 5)) = 0 ] && extra=\"-sample 1x1\"; "
      "[ $(($0 % 7)) = 0 ] && extra=\"$extra -restart 4\"; "
      "$dec \"$2\" 2>/dev/null | pamdepth 255 2>/dev/null | pamscale -width $1 2>/dev/null | "
      "cjpeg -quality $q $extra > p_$0_$1.jpg 2>/dev/null || rm -f p_$0_$1.jpg'";
  run_command(script, 1800);
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(photos)) {
    if (e.is_regular_file() && e.file_size() > 10'000) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A FAT32 volume whose data area holds the files one after another from its
// first cluster, each at a 4 KiB cluster boundary: photos until they fill
// `photo_share` of it, interleaved with files from /usr/share and /usr/lib.
bool make_image(const fs::path& image, uint64_t size, const std::vector<fs::path>& photos, double photo_share,
                uint64_t* photo_bytes) {
  const auto mk = run_command("mkfs.fat -F 32 -s 8 -C " + shell_quote(image.string()) + " " +
                              std::to_string(size / 1024) + " 2>&1", 120);
  if (mk.exit_code != 0) {
    std::printf("mkfs.fat failed: %s\n", mk.output.c_str());
    return false;
  }
  std::vector<uint8_t> boot(512);
  {
    std::ifstream in(image, std::ios::binary);
    in.read(reinterpret_cast<char*>(boot.data()), 512);
  }
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = v << 8 | boot[at + static_cast<size_t>(k)];
    return v;
  };
  const uint64_t data_start = (le(14, 2) + le(16, 1) * le(36, 4)) * le(11, 2);
  const auto listed = run_command("find /usr/share /usr/lib -xdev -type f -size +0 2>/dev/null | sort", 300);
  std::vector<std::string> files;
  std::istringstream lines(listed.output);
  for (std::string l; std::getline(lines, l);) files.push_back(l);

  const int fd = ::open(image.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const uint64_t end = size - size / 50;
  const uint64_t photo_goal = static_cast<uint64_t>(static_cast<double>(end - data_start) * photo_share);
  uint64_t at = data_start;
  *photo_bytes = 0;
  std::vector<char> buf(1 << 20);
  bool full = false;  // the last file did not fit in the room left
  auto put = [&](const std::string& path) {
    const int in = ::open(path.c_str(), O_RDONLY);
    if (in < 0) return;
    uint64_t off = at;
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n > 0 && off + static_cast<uint64_t>(n) > end) full = true;
      if (n <= 0 || off + static_cast<uint64_t>(n) > end) break;
      if (::pwrite(fd, buf.data(), static_cast<size_t>(n), static_cast<off_t>(off)) != n) break;
      off += static_cast<uint64_t>(n);
    }
    ::close(in);
    at = (off + 4095) / 4096 * 4096;
  };
  size_t f = 0;
  size_t p = 0;
  while (at < end && (f < files.size() || !photos.empty())) {
    const uint64_t used = at - data_start;
    const bool photo_due = !photos.empty() && *photo_bytes < photo_goal &&
                           static_cast<double>(*photo_bytes) <= photo_share * static_cast<double>(used);
    if (photo_due || f >= files.size()) {
      if (photos.empty() || *photo_bytes >= photo_goal) {
        if (f >= files.size()) f = 0;  // the files once more
        continue;
      }
      const uint64_t before = at;
      put(photos[p++ % photos.size()].string());
      *photo_bytes += at - before;
      if (at == before && full) break;  // no photo fits any more
      full = false;
    } else {
      put(files[f++]);
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 4096;
  const int repeats = argc > 2 ? std::stoi(argv[2]) : 3;
  const uint64_t size = mib << 20;
  kd::testing::TempDir dir;
  const char* keep = std::getenv("KD_CARVE_IMAGE");
  const fs::path image = keep && *keep ? fs::path(keep) : dir / "volume.img";
  if (!fs::exists(image) || fs::file_size(image) != size) {
    std::printf("making photos with cjpeg...\n");
    const auto photos = make_photos(dir.path());
    uint64_t photo_bytes = 0;
    if (photos.empty()) {
      std::printf("no photos made (cjpeg, djpeg, pngtopnm and pamscale are needed)\n");
      return 1;
    }
    std::printf("%zu photos; writing the %llu MiB volume...\n", photos.size(), static_cast<unsigned long long>(mib));
    if (!make_image(image, size, photos, 0.4, &photo_bytes)) return 1;
    fs::remove_all(dir / "photos");
    std::printf("volume: %llu MiB, photos %.0f MiB of it\n", static_cast<unsigned long long>(mib),
                static_cast<double>(photo_bytes) / 1048576.0);
  }

  if (const char* raw = std::getenv("KD_CARVE_RAW"); raw && *raw == '1') {
    const int fd = ::open(image.c_str(), O_WRONLY);
    const std::vector<char> zeros(512, 0);
    const bool wiped = fd >= 0 && ::pwrite(fd, zeros.data(), 512, 0) == 512 && ::pwrite(fd, zeros.data(), 512, 6 * 512) == 512;
    if (fd >= 0) ::close(fd);
    if (!wiped) return 1;
    std::printf("boot sector and its backup zeroed: no file system is recognised\n");
  }
  fs::path source = image;
  std::string loop;
  if (const char* l = std::getenv("KD_CARVE_LOOP"); l && *l == '1') {
    const auto at = run_command("losetup -r -f --show " + shell_quote(image.string()), 60);
    loop = at.output.substr(0, at.output.find('\n'));
    if (at.exit_code != 0 || loop.rfind("/dev/loop", 0) != 0) {
      std::printf("losetup failed: %s\n", at.output.c_str());
      return 1;
    }
    source = loop;
    std::printf("scanning through the read-only loop device %s\n", loop.c_str());
  }
  struct Detach {
    const std::string& loop;
    ~Detach() {
      if (!loop.empty()) run_command("losetup -d " + shell_quote(loop), 60);
    }
  } detach{loop};
  kd::set_scan_speed_limit(uint64_t{1} << 50);  // no limit
  if (const char* w = std::getenv("KD_CARVE_WORKERS"); w && *w) {
    kd::set_default_carve_workers(static_cast<unsigned>(std::stoul(w)));
  }
  std::printf("carving workers: %s; load average: %s", std::getenv("KD_CARVE_WORKERS") ? std::getenv("KD_CARVE_WORKERS") : "one per core",
              kd::testing::run_command("cat /proc/loadavg", 10).output.c_str());
  const double mb = static_cast<double>(size) / 1e6;

  const double gib = static_cast<double>(size) / 1073741824.0;
  std::vector<double> warm_s, cold_s, warm_cpu, warm_whole, cold_whole, warm_read, warm_deep_read, cold_read;
  std::vector<double> warm_sys, cold_cpu, cold_sys;
  // The page cache around each deep scan: the machine's Cached (MB) and the image's own pages.
  auto cache_line = [](const Run& r) {
    std::printf("    page cache: Cached %+.0f MB during the deep scan; the image's pages %.0f MB before the scan, "
                "%.0f MB after\n",
                static_cast<double>(r.cached_growth) / 1e6, static_cast<double>(r.image_cached_before) / 1e6,
                static_cast<double>(r.image_cached_after) / 1e6);
  };
  Run last;
  for (int i = 0; i < repeats; ++i) {
    warm(image);
    last = scan_once(image, source, size);
    warm_s.push_back(last.seconds);
    warm_whole.push_back(last.whole);
    warm_read.push_back(last.read_per_byte);
    warm_deep_read.push_back(last.deep_read_per_byte);
    warm_cpu.push_back(last.deep_cpu);
    warm_sys.push_back(last.deep_sys);
    std::printf("  warm deep scan: %.2f s (%.0f MB/s), %.1f CPU s, %.3f bytes read per byte; whole scan %.2f s "
                "(%.0f MB/s), %.1f CPU s, %.3f bytes read per byte; %llu entries, peak RSS %.0f MB in the deep scan "
                "(%.0f MB at its start, %.0f MB peak before it)\n",
                last.seconds, mb / last.seconds, last.deep_cpu, last.deep_read_per_byte, last.whole, mb / last.whole,
                last.cpu,
                last.read_per_byte, static_cast<unsigned long long>(last.entries),
                static_cast<double>(last.peak_rss) / 1e6, static_cast<double>(last.start_rss) / 1e6,
                static_cast<double>(last.before_peak) / 1e6);
    {
      const struct mallinfo2 mi = mallinfo2();
      std::printf("    heap after the scan: %.0f MB in use, %.0f MB free in the arenas, %.0f MB mapped apart\n",
                  static_cast<double>(mi.uordblks) / 1e6, static_cast<double>(mi.fordblks) / 1e6,
                  static_cast<double>(mi.hblkhd) / 1e6);
    }
    std::printf("    deep scan CPU per GB: %.2f s (user %.2f, system %.2f)\n", last.deep_cpu / (mb / 1e3),
                (last.deep_cpu - last.deep_sys) / (mb / 1e3), last.deep_sys / (mb / 1e3));
    cache_line(last);
  }
  for (int i = 0; i < (std::getenv("KD_CARVE_QUICK") ? 0 : std::max(1, repeats - 1)); ++i) {
    drop_caches();
    const Run r = scan_once(image, source, size);
    cold_s.push_back(r.seconds);
    cold_whole.push_back(r.whole);
    cold_read.push_back(r.read_per_byte);
    cold_cpu.push_back(r.deep_cpu);
    cold_sys.push_back(r.deep_sys);
    std::printf("  cold deep scan: %.2f s (%.0f MB/s), %.3f bytes read per byte in the deep scan; whole scan %.2f s "
                "(%.0f MB/s), %.3f bytes read per byte (%.3f from the storage), peak RSS %.0f MB in the deep scan\n",
                r.seconds, mb / r.seconds, r.deep_read_per_byte, r.whole, mb / r.whole, r.read_per_byte,
                r.disk_per_byte, static_cast<double>(r.peak_rss) / 1e6);
    std::printf("    deep scan CPU per GB: %.2f s (user %.2f, system %.2f)\n", r.deep_cpu / (mb / 1e3),
                (r.deep_cpu - r.deep_sys) / (mb / 1e3), r.deep_sys / (mb / 1e3));
    cache_line(r);
  }
  auto cpu_rows = [&](const char* what, const std::vector<double>& cpu, const std::vector<double>& sys) {
    if (cpu.empty()) return;
    std::vector<double> user(cpu.size());
    for (size_t i = 0; i < cpu.size(); ++i) user[i] = cpu[i] - sys[i];
    const double gb = mb / 1e3;
    std::printf("deep scan CPU s per GB, %s: min %.2f median %.2f (user min %.2f median %.2f; system min %.2f "
                "median %.2f)\n",
                what, minimum(cpu) / gb, median(cpu) / gb, minimum(user) / gb, median(user) / gb, minimum(sys) / gb,
                median(sys) / gb);
  };
  cpu_rows("warm", warm_cpu, warm_sys);
  cpu_rows("cold", cold_cpu, cold_sys);

  if (std::getenv("KD_CARVE_QUICK")) return 0;
  if (const char* no = std::getenv("KD_CARVE_NO_PHOTOREC"); no && *no == '1') {
    std::printf("photorec: not run (KD_CARVE_NO_PHOTOREC=1)\n");
    return 0;
  }
  std::vector<double> pr_warm, pr_cold, pr_cpu;
  uint64_t pr_files = 0, pr_read = 0;
  if (!kd::testing::have_tool("photorec")) {
    std::printf("photorec: not installed (apt-get install testdisk)\n");
  } else {
    for (int i = 0; i < std::max(1, repeats - 1); ++i) {
      warm(image);
      double cpu = 0;
      pr_warm.push_back(photorec_once(dir.path(), image, &pr_files, &cpu, &pr_read));
      pr_cpu.push_back(cpu);
      std::printf("  photorec warm: %.2f s (%.0f MB/s), %llu files, %.1f CPU s (%.2f s per GB)\n", pr_warm.back(),
                  mb / pr_warm.back(), static_cast<unsigned long long>(pr_files), cpu, cpu / (mb / 1e3));
    }
    drop_caches();
    double cpu = 0;
    pr_cold.push_back(photorec_once(dir.path(), image, &pr_files, &cpu, &pr_read));
    std::printf("  photorec cold: %.2f s (%.0f MB/s), %.1f CPU s (%.2f s per GB)\n", pr_cold.back(),
                mb / pr_cold.back(), cpu, cpu / (mb / 1e3));
  }

  std::printf("\n%-28s %12s %12s %12s %12s\n", "", "min MB/s", "median MB/s", "photorec", "ratio (med)");
  auto row = [&](const char* what, const std::vector<double>& ours, const std::vector<double>& peer) {
    const double o = mb / median(ours);
    const double p = peer.empty() ? 0 : mb / median(peer);
    std::printf("%-28s %12.0f %12.0f %12.0f %11.1fx\n", what, mb / *std::max_element(ours.begin(), ours.end()), o, p,
                p > 0 ? o / p : 0.0);
  };
  row("deep scan, warm", warm_s, pr_warm);
  row("deep scan, cold", cold_s, pr_cold);
  // The whole scan is what the user waits for: the file-system phase and
  // the deep scan; photorec has only the one pass.
  row("whole scan, warm", warm_whole, pr_warm);
  row("whole scan, cold", cold_whole, pr_cold);
  const double pr_per_byte = static_cast<double>(pr_read) / static_cast<double>(size);
  std::printf("bytes read per byte (median, max): whole scan %.3f, %.3f warm and %.3f, %.3f cold; deep-scan phase "
              "%.3f, %.3f warm; photorec %.3f (ratio whole/photorec %.2fx)\n",
              median(warm_read), *std::max_element(warm_read.begin(), warm_read.end()), median(cold_read),
              cold_read.empty() ? 0.0 : *std::max_element(cold_read.begin(), cold_read.end()), median(warm_deep_read),
              *std::max_element(warm_deep_read.begin(), warm_deep_read.end()), pr_per_byte,
              pr_per_byte > 0 ? median(warm_read) / pr_per_byte : 0.0);
  std::printf("fastest warm: deep scan %.0f MB/s, whole scan %.0f MB/s; peak RSS %.0f MB in the deep scan, %.0f MB "
              "the whole scan\n",
              mb / minimum(warm_s), mb / minimum(warm_whole), static_cast<double>(last.peak_rss) / 1e6,
              static_cast<double>(std::max(last.peak_rss, last.before_peak)) / 1e6);
  // The machine is shared: CPU per GiB is the steadier figure, and divided
  // by the cores it estimates the wall time of an idle machine.
  const double ours_cpu = median(warm_cpu) / gib;
  const double peer_cpu = pr_cpu.empty() ? 0 : median(pr_cpu) / gib;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("CPU s per GiB, warm (median): ours %.2f (the deep scan, all threads), photorec %.2f (ratio %.1fx); "
              "on %u idle cores ours would take about %.2f s per GiB (%.0f MB/s, an estimate)\n",
              ours_cpu, peer_cpu, ours_cpu > 0 ? peer_cpu / ours_cpu : 0.0, cores, ours_cpu / cores,
              ours_cpu > 0 ? 1073.741824 * cores / ours_cpu : 0.0);
  return 0;
}
