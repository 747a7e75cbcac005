// Deep-scan speed: carves a 2 GiB mixed image (random, zero and text filler
// with sample files of every format at sector offsets) held in the page
// cache, with the read-rate limit at 2048 MiB/s, and prints the carving speed
// and the bytes read from the device per byte scanned.  Where photorec or
// foremost is installed, times them on the same image for comparison.
//
//   build/bench/carve [size in MiB, default 2048]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <ctime>

#include "carve/carve_fixtures.h"
#include "carve/carve_loop.h"
#include "common/json_text.h"
#include "disk/device_reader.h"

namespace {

using kd::carve_test::Bytes;

class CountingSink final : public kd::EventSink {
 public:
  void emit(std::string_view, std::string payload) override {
    if (payload.rfind("{\"type\":\"EntryBatch\"", 0) == 0) {
      for (size_t p = 0; (p = payload.find("\"record_number\"", p)) != std::string::npos; ++p) ++entries;
    }
  }
  uint64_t entries = 0;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double time_tool(const std::string& cmd) {
  const auto t = std::chrono::steady_clock::now();
  const auto r = kd::testing::run_command(cmd, 1800);
  if (r.exit_code != 0) std::printf("  (exit %d: %.200s)\n", r.exit_code, r.output.c_str());
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 2048;
  const uint64_t total = mib << 20;
  const auto& fx = kd::carve_test::Fixtures::get();
  kd::testing::TempDir dir;
  const auto image = dir / "mixed.img";

  // Build the image: filler runs, then four sample files at sector offsets.
  {
    std::ofstream out(image, std::ios::binary);
    const Bytes rnd = kd::testing::pseudo_random_bytes(1 << 20, 1);
    const Bytes zeros(1 << 20, 0);
    std::string line = "the quick brown fox jumps over the lazy dog 1234567890\n";
    std::string text;
    while (text.size() < (1u << 20)) text += line;
    std::vector<const Bytes*> files;
    for (const auto& [name, bytes] : fx.all()) files.push_back(&bytes);
    uint64_t written = 0;
    auto put = [&](const uint8_t* p, uint64_t n) {
      n = std::min(n, total - written);
      out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
      written += n;
    };
    auto pad = [&] {
      const uint64_t to = (written + 511) / 512 * 512;
      put(zeros.data(), to - written);
    };
    for (uint64_t k = 0; written < total; ++k) {
      const uint64_t fill = 65'536 + (k * 7919 % 8) * 65'536;
      const uint8_t* src = k % 3 == 0 ? rnd.data() : k % 3 == 1 ? zeros.data()
                                                                 : reinterpret_cast<const uint8_t*>(text.data());
      put(src, fill);
      pad();
      for (uint64_t j = 0; j < 4; ++j) {
        const Bytes& f = *files[(k * 4 + j) % files.size()];
        put(f.data(), f.size());
        pad();
      }
    }
  }
  // Into the page cache.
  kd::testing::run_command("cat " + kd::testing::shell_quote(image.string()) + " > /dev/null", 600);

  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
  auto reader = kd::open_device_reader(image.string(), total, 0);
  if (!reader) {
    std::printf("open failed: %s\n", reader.error().text().c_str());
    return 1;
  }
  CountingSink sink;
  const double cpu0 = thread_cpu_seconds();
  const auto t = std::chrono::steady_clock::now();
  kd::carve_range(sink, *reader, total, true, kd::make_cancel_flag(), 0, t);
  const double s = seconds_since(t);
  const double cpu = thread_cpu_seconds() - cpu0;
  const double mb_s = static_cast<double>(total) / 1e6 / s;
  std::printf("carve_range: %llu MiB in %.2f s: %.0f MB/s (%.0f MiB/s), %llu files carved\n",
              static_cast<unsigned long long>(mib), s, mb_s, static_cast<double>(total) / 1048576.0 / s,
              static_cast<unsigned long long>(sink.entries));
  std::printf("  carving thread CPU: %.2f s: %.0f MB per CPU second (load-independent)\n", cpu,
              static_cast<double>(total) / 1e6 / cpu);
  std::printf("bytes read per byte scanned: %.3f\n",
              static_cast<double>(reader->device_bytes()) / static_cast<double>(total));

  for (const char* tool : {"photorec", "foremost"}) {
    if (!kd::testing::have_tool(tool)) {
      std::printf("%s: not installed\n", tool);
      continue;
    }
    const auto out = dir / (std::string(tool) + "-out");
    std::filesystem::create_directories(out);
    std::string cmd;
    if (std::string(tool) == "photorec") {
      cmd = "photorec /log /d " + kd::testing::shell_quote(out.string() + "/f") + " /cmd " +
            kd::testing::shell_quote(image.string()) + " partition_none,blocksize,512,fileopt,everything,enable,wholespace,search";
    } else {
      cmd = "foremost -Q -i " + kd::testing::shell_quote(image.string()) + " -o " + kd::testing::shell_quote(out.string() + "/f");
    }
    const double ts = time_tool("cd " + kd::testing::shell_quote(dir.path().string()) + " && " + cmd + " >/dev/null 2>&1");
    std::printf("%s: %.2f s (%.0f MB/s); carve_range is %.1fx its speed\n", tool, ts,
                static_cast<double>(total) / 1e6 / ts, ts / s);
    std::filesystem::remove_all(out);
  }
  return 0;
}
