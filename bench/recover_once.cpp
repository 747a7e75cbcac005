// One recovery run as the recover_files command makes it, for bench/recovery
// to time another build of the engine in the same run as its own (the same
// requests, images and cache state, one after the other):
//   build/bench/recover_once IMAGE DEST REQUESTS.json [--normal]
// REQUESTS.json holds the `files` argument as the page sends it.  Prints
// "seconds CPU_SECONDS FILES_RECOVERED" (wall and user + system time of the
// worker alone, not of this program's start).  --normal runs the worker's
// part after the open at the caller's priority, as the bench's second row.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "common/json_text.h"
#include "device/device_reader.h"
#include "recovery/recover_request.h"
#include "recovery/recovery_worker.h"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s IMAGE DEST REQUESTS.json [--normal]\n", argv[0]);
    return 2;
  }
  const std::string image = argv[1], dest = argv[2];
  const bool normal = argc > 4 && !std::strcmp(argv[4], "--normal");
  std::ifstream in(argv[3]);
  std::stringstream text;
  text << in.rdbuf();
  auto json = kd::json_parse(text.str());
  if (!json) return 2;
  auto files = kd::read_recover_requests(*json);
  if (!files) {
    std::fprintf(stderr, "requests: %s\n", files.error().c_str());
    return 2;
  }
  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
  const uint64_t size = std::filesystem::file_size(image);

  kd::RecordingEventSink sink;
  std::ostringstream diag;
  kd::Expected<uint32_t, std::string> n = kd::unexpected(std::string());
  double wall = 0, cpu = 0;
  if (normal) {
    auto device = kd::open_device_reader(image, size, 0);
    if (!device) return 1;
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread([&] { n = kd::recover_files_from(sink, *device, dest, *files, kd::make_cancel_flag(), diag); }).join();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpu_seconds() - c0;
  } else {
    const kd::VolumeSource source{image, 0, size, false};
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread([&] { n = kd::recover_files_worker(sink, source, dest, *files, kd::make_cancel_flag(), diag); }).join();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpu_seconds() - c0;
  }
  if (!n) {
    std::fprintf(stderr, "recovery failed: %s\n", n.error().c_str());
    return 1;
  }
  std::printf("%.6f %.6f %u\n", wall, cpu, *n);
  return 0;
}
