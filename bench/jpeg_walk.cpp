// The JPEG check alone: the MCU walk of the first scan (inspect_jpeg_scan)
// over every .jpg of a folder, repeated, on one thread.  Prints MB/s, CPU
// seconds per GB and a digest of every verdict and stopping state, which
// two builds compare to show they decide alike.
//
//   build/bench/jpeg_walk [folder, default /dev/shm/ph] [rounds, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "carve/jpeg.h"

namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The stopping state of the walk over all MCUs, folded into h.
uint64_t walk_digest(std::span<const uint8_t> b, uint64_t h) {
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
  const kd::JpegScanCheck c = kd::inspect_jpeg_scan(b);
  mix(static_cast<uint64_t>(c.completeness));
  mix(c.first_scan_whole);
  kd::JpegHeader hd;
  if (kd::parse_jpeg_header(b, true, hd) == kd::HeaderVerdict::Ok) {
    const uint64_t n = kd::mcu_count(hd);
    kd::McuDecoder d(hd, b, hd.data_start, n);
    mix(d.run_to(n));
    const kd::DecoderCheckpoint cp = d.checkpoint();
    mix(cp.byte_index);
    mix(cp.bits_left);
    mix(cp.current_bits);
    mix(cp.counter);
    mix(d.hit_end());
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "/dev/shm/ph";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<fs::path> paths;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".jpg") paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::vector<uint8_t>> photos;
  uint64_t bytes = 0;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += b.size();
    photos.push_back(std::move(b));
  }
  if (photos.empty()) {
    std::printf("no .jpg in %s\n", dir.c_str());
    return 1;
  }
  // The digest also over damaged copies: a byte changed every 64 KiB and
  // the bytes cut at a third, so that failures and their states count too.
  uint64_t digest = 0xcbf29ce484222325ull;
  for (const auto& b : photos) {
    digest = walk_digest(b, digest);
    std::vector<uint8_t> bent = b;
    for (size_t i = 4096; i < bent.size(); i += 65536) bent[i] ^= static_cast<uint8_t>(i >> 8);
    digest = walk_digest(bent, digest);
    digest = walk_digest(std::span(b).first(b.size() / 3), digest);
  }
  std::printf("%zu photos, %.1f MB; digest %016llx\n", photos.size(), static_cast<double>(bytes) / 1e6,
              static_cast<unsigned long long>(digest));
  double best = 1e30;
  uint32_t whole = 0;
  for (int r = 0; r < rounds; ++r) {
    const double c0 = cpu_seconds();
    whole = 0;
    for (const auto& b : photos) whole += kd::inspect_jpeg_scan(b).first_scan_whole;
    best = std::min(best, cpu_seconds() - c0);
  }
  std::printf("whole first scans %u; best of %d: %.0f MB/s, %.3f CPU s per GB\n", whole, rounds,
              static_cast<double>(bytes) / 1e6 / best, best / (static_cast<double>(bytes) / 1e9));
  return 0;
}
