// Imaging a failing disk: the acquisition job as forensic_acquire runs it
// (progress events, the cancel check, the read-back) beside `ddrescue -d`,
// `ddrescue -d -n` (no scraping) and dc3dd, in the same run, on a read-only
// loop device over the tests' FUSE fault file (engine/src/testing/
// faulty_fuse.py), which fails every read that touches a bad range with EIO
// and logs it: the bad-sector reads are its "EIO" lines.  Run by hand, as
// root:
//
//   build/bench/rescue [size_in_MiB [repeats [scattered|dead|both [bad_sectors]]]]
//                                                 (default 1024 3 both 200)
//
// Two sources: bad_sectors 512-byte sectors scattered over the image, and a
// 16 MiB dead region at 1000 MiB (at 60 % of a smaller size).  For each tool
// the bench prints the wall time and the bad-sector reads (min and median of
// the runs), the ratio to ddrescue -d, and whether its image is exact: the
// source with exactly the bad sectors zeroed (for ddrescue -n: the sectors it
// left unread count as zeros).  Everything is made under $TMPDIR (else /tmp)
// and removed after; the loop device is detached, the file system unmounted.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "common/crypto.h"
#include "common/event_sink.h"
#include "device/device_reader.h"
#include "forensics/acquisition.h"
#include "testing/faulty_fuse.h"
#include "testing/loop_device.h"
#include "testing/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using kd::testing::ByteRange;
constexpr uint64_t MiB = 1 << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using kd::bench::Stats;

size_t eio_lines(const std::string& log) {
  size_t n = 0;
  for (size_t at = log.find("EIO "); at != std::string::npos; at = log.find("EIO ", at + 1)) ++n;
  return n;
}

std::string sha_of_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  kd::Sha256 sha;
  std::vector<char> buf(4 * MiB);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) sha.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n)));
  }
  return kd::to_hex(sha.finish());
}

class NullSink final : public kd::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

using Run = std::function<std::filesystem::path(const std::string& dev, const std::filesystem::path& dir)>;
struct Tool {
  Tool(std::string n, Run r) : name(std::move(n)), run(std::move(r)) {}
  std::string name;
  Run run;  // runs once into dir; gives the image path (empty on failure)
  Stats seconds, bad_reads;
  int exact = 0, runs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * MiB;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string which = argc > 3 ? argv[3] : "both";
  const uint64_t scattered_count = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 200;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "rescue: needs root (FUSE, loop device)\n");
    return 2;
  }
  if (size < 64 * MiB) {
    std::fprintf(stderr, "rescue: at least 64 MiB\n");
    return 2;
  }
  kd::set_scan_speed_limit(kd::kNoScanSpeedLimit);
  kd::testing::TempDir dir;
  const auto source = dir / "source.img";
  {
    auto bytes = kd::testing::pseudo_random_bytes(64 * MiB, 3);
    std::ofstream out(source, std::ios::binary);
    for (uint64_t done = 0; done < size; done += 64 * MiB) {
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(std::min(64 * MiB, size - done)));
    }
  }
  std::vector<std::pair<std::string, std::vector<ByteRange>>> sources;
  if (which == "scattered" || which == "both") {
    std::vector<ByteRange> bad;
    uint64_t x = 0x2545F4914F6CDD1Dull;
    for (uint64_t i = 0; i < scattered_count; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      bad.push_back({(x % (size / 512)) * 512, 512});
    }
    std::sort(bad.begin(), bad.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
    bad.erase(std::unique(bad.begin(), bad.end(), [](auto& a, auto& b) { return a.offset == b.offset; }), bad.end());
    sources.push_back({std::to_string(bad.size()) + " scattered bad sectors", bad});
  }
  if (which == "dead" || which == "both") {
    const uint64_t at = size >= 1024 * MiB ? 1000 * MiB : size / 10 * 6;
    sources.push_back({"a 16 MiB dead region", {{at, 16 * MiB}}});
  }

  for (auto& [label, bad] : sources) {
    // The exact image: the source with the bad sectors zeroed.
    std::string want;
    {
      std::filesystem::copy_file(source, dir / "want.img", std::filesystem::copy_options::overwrite_existing);
      std::fstream f(dir / "want.img", std::ios::in | std::ios::out | std::ios::binary);
      for (const auto& b : bad) {
        std::vector<char> zeros(b.length, 0);
        f.seekp(static_cast<std::streamoff>(b.offset));
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      }
      f.close();
      want = sha_of_file(dir / "want.img");
      std::filesystem::remove(dir / "want.img");
    }
    std::vector<Tool> tools;
    tools.emplace_back("kelvadrome", [&](const std::string& dev, const std::filesystem::path& out) {
                       NullSink sink;
                       kd::forensics::AcquisitionEnv env;
                       env.events = &sink;
                       env.cancelled = [] { return false; };
                       const kd::forensics::CaseInfo c{"b", "bench", "bench", ""};
                       auto m = kd::forensics::run_acquisition(env, out, c, {dev, 0, size, false});
                       if (!m) std::fprintf(stderr, "  kelvadrome: %s\n", m.error().text().c_str());
                       return m ? std::filesystem::path(m->image_path) : std::filesystem::path();
                     });
    auto ddrescue = [&](const std::string& flags) {
      return [flags](const std::string& dev, const std::filesystem::path& out) {
        std::filesystem::create_directories(out);
        const auto img = out / "dd.img";
        auto r = kd::testing::run_command("ddrescue -q " + flags + " " + dev + " " + img.string() + " " +
                                              (out / "dd.map").string(),
                                          3600);
        return r.exit_code == 0 ? img : std::filesystem::path();
      };
    };
    if (kd::testing::have_tool("ddrescue")) {
      tools.emplace_back("ddrescue -d", ddrescue("-d"));
      tools.emplace_back("ddrescue -d -n", ddrescue("-d -n"));
    } else {
      std::fprintf(stderr, "rescue: ddrescue not found (apt-get install gddrescue)\n");
    }
    if (kd::testing::have_tool("dc3dd")) {
      tools.emplace_back("dc3dd", [](const std::string& dev, const std::filesystem::path& out) {
                         std::filesystem::create_directories(out);
                         const auto img = out / "dc3dd.img";
                         auto r = kd::testing::run_command("dc3dd if=" + dev + " of=" + img.string() +
                                                               " hash=sha256 log=" + (out / "dc3dd.log").string() +
                                                               " 2>/dev/null",
                                                           3600);
                         return r.exit_code == 0 ? img : std::filesystem::path();
                       });
    } else {
      std::fprintf(stderr, "rescue: dc3dd not found (apt-get install dc3dd)\n");
    }
    for (int rep = 0; rep < repeats; ++rep) {
      for (auto& t : tools) {
        // A fresh fault file per run: its log counts this run's reads only.
        kd::testing::FaultyFuse faulty(source, bad, dir / "fuse");
        if (!faulty.ok()) {
          std::fprintf(stderr, "rescue: %s\n", faulty.error().c_str());
          return 1;
        }
        kd::testing::LoopDevice loop(faulty.file(), false);
        if (!loop.ok()) {
          std::fprintf(stderr, "rescue: %s\n", loop.error().c_str());
          return 1;
        }
        const auto out = dir / "out";
        std::filesystem::remove_all(out);
        const auto t0 = Clock::now();
        const auto img = t.run(loop.node(), out);
        t.seconds.v.push_back(seconds_since(t0));
        t.bad_reads.v.push_back(static_cast<double>(eio_lines(faulty.log())));
        ++t.runs;
        if (!img.empty() && sha_of_file(img) == want) ++t.exact;
        std::filesystem::remove_all(out);
      }
    }
    std::printf("%s in %llu MiB, %d run(s); load %s\n", label.c_str(), static_cast<unsigned long long>(size / MiB),
                repeats, kd::testing::run_command("cut -d' ' -f1-3 /proc/loadavg", 5).output.c_str());
    const Tool* peer = nullptr;
    for (const auto& t : tools) {
      if (t.name == "ddrescue -d") peer = &t;
    }
    for (const auto& t : tools) {
      std::printf("  %-15s time min %7.2f median %7.2f s", t.name.c_str(), t.seconds.min(), t.seconds.median());
      if (peer && peer->seconds.median() > 0) std::printf(" (x%.2f of ddrescue -d)", t.seconds.median() / peer->seconds.median());
      std::printf("  bad-sector reads min %6.0f median %6.0f", t.bad_reads.min(), t.bad_reads.median());
      if (peer && peer->bad_reads.median() > 0) std::printf(" (x%.2f)", t.bad_reads.median() / peer->bad_reads.median());
      std::printf("  exact %d/%d\n", t.exact, t.runs);
    }
  }
  return 0;
}
