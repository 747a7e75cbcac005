// Recovery throughput: a 1 GiB selection of large deleted files copied out
// of a FAT32 image by the recovery worker, with the read-rate limit at its
// highest (2048 MiB/s).  Run by hand: build/bench/recovery [--keep-cache]
// Needs mkfs.fat and mtools, and about 2.5 GiB of free space in $TMPDIR
// (removed afterwards).  As root the page cache is dropped before each cold
// run, so the image is read from the disk.  The worker runs at background
// priority (idle CPU and I/O classes), so on a busy machine its figure is
// what the machine leaves over; a last run of the same loop at normal
// priority gives the figure of the code itself.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.h"
#include "disk/device_reader.h"
#include "fat/fat_params.h"
#include "outfile/safe_write.h"
#include "recovery/fat_copy.h"
#include "recovery/recovery_run.h"
#include "recovery/recovery_worker.h"
#include "scan/scan_driver.h"
#include "testing/test_support.h"

namespace fs = std::filesystem;
using kd::testing::run_command;
using kd::testing::shell_quote;

namespace {

constexpr int kFiles = 8;
constexpr uint64_t kFileBytes = 128ull << 20;  // 8 x 128 MiB = 1 GiB

bool sh(const std::string& cmd, int timeout = 600) {
  auto r = run_command(cmd, timeout);
  if (r.exit_code != 0) std::fprintf(stderr, "failed: %s\n%s\n", cmd.c_str(), r.output.c_str());
  return r.exit_code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool keep_cache = argc > 1 && std::strcmp(argv[1], "--keep-cache") == 0;
  kd::testing::TempDir dir;
  const fs::path img = dir / "bench.img", src = dir / "src";
  fs::create_directories(src);
  const std::string q = shell_quote(img.string());
  std::printf("making a FAT32 image with %d files of %llu MiB...\n", kFiles,
              static_cast<unsigned long long>(kFileBytes >> 20));
  if (!sh("truncate -s 1200M " + q + " && mkfs.fat -F 32 " + q + " >/dev/null")) return 1;
  std::string names;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path f = src / ("large" + std::to_string(i) + ".bin");
    if (!sh("head -c " + std::to_string(kFileBytes) + " /dev/urandom > " + shell_quote(f.string()))) return 1;
    names += " " + shell_quote(f.string());
  }
  if (!sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + q + names + " ::/")) return 1;
  fs::remove_all(src);
  std::string del;
  for (int i = 0; i < kFiles; ++i) del += " ::/large" + std::to_string(i) + ".bin";
  if (!sh("MTOOLS_SKIP_CHECK=1 mdel -i " + q + del)) return 1;

  const kd::VolumeSource source{img.string(), 0, fs::file_size(img), false};
  kd::RecordingEventSink scan_sink;
  std::thread([&] { (void)kd::run_scan(scan_sink, source, false, kd::make_cancel_flag()); }).join();
  std::vector<kd::RecoverRequest> files;
  uint64_t total = 0;
  for (const auto& ev : scan_sink.events()) {
    auto j = kd::json_parse(ev.payload);
    if (!j || (*j)["type"] != "EntryBatch") continue;
    for (const auto& e : (*j)["data"]) {
      files.push_back({kd::FileSource::FatDirectory, e["record_number"].get<uint64_t>(), e["name"].get<std::string>(),
                       e["path"].get<std::string>(), e["size"].get<uint64_t>()});
      total += files.back().size;
    }
  }
  if (files.size() != kFiles) {
    std::fprintf(stderr, "the scan listed %zu files, expected %d\n", files.size(), kFiles);
    return 1;
  }

  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
  const bool can_drop = kd::testing::is_root() && !keep_cache;
  std::printf("recovering %zu files, %.0f MiB, limit 2048 MiB/s%s\n", files.size(), total / 1048576.0,
              can_drop ? ", page cache dropped before each run" : " (image in the page cache)");
  for (int run = 1; run <= 3; ++run) {
    const fs::path out = dir / ("out" + std::to_string(run));
    if (can_drop) sh("sync && echo 3 > /proc/sys/vm/drop_caches");
    kd::RecordingEventSink sink;
    std::ostringstream diag;
    kd::Expected<uint32_t, std::string> n = kd::unexpected(std::string());
    const auto t0 = std::chrono::steady_clock::now();
    std::thread([&] { n = kd::recover_files_worker(sink, source, out.string(), files, kd::make_cancel_flag(), diag); })
        .join();
    const double copy_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sh("sync");
    const double synced_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!n || *n != files.size()) {
      std::fprintf(stderr, "recovery failed: %s\n", n ? "files missing" : n.error().c_str());
      return 1;
    }
    std::printf("run %d: %.1f MB/s (%.2f s), %.1f MB/s including the flush to disk (%.2f s)\n", run,
                total / 1e6 / copy_s, copy_s, total / 1e6 / synced_s, synced_s);
    fs::remove_all(out);
  }

  // The same loop and reader at normal priority.
  {
    const fs::path out = dir / "out-normal";
    if (can_drop) sh("sync && echo 3 > /proc/sys/vm/drop_caches");
    auto dest = kd::outfile::create_destination_dir(out.string());
    auto device = kd::open_device_reader(source.device_path, source.size_bytes, source.base_offset);
    if (!dest || !device) {
      std::fprintf(stderr, "cannot open the destination or the image\n");
      return 1;
    }
    auto params = kd::parse_fat_boot_sector(*device);
    if (!params) {
      std::fprintf(stderr, "not a FAT volume: %s\n", params.error().text().c_str());
      return 1;
    }
    kd::FatFileReader reader(*device, device->length(), *params);
    kd::RecordingEventSink sink;
    std::ostringstream diag;
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t n = kd::run_recovery(sink, out.string(), *dest, files, kd::make_cancel_flag(), reader, diag);
    const double copy_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sh("sync");
    const double synced_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (n != files.size()) {
      std::fprintf(stderr, "recovery failed: files missing\n");
      return 1;
    }
    std::printf("normal priority: %.1f MB/s (%.2f s), %.1f MB/s including the flush to disk (%.2f s)\n",
                total / 1e6 / copy_s, copy_s, total / 1e6 / synced_s, synced_s);
    fs::remove_all(out);
  }
  return 0;
}
