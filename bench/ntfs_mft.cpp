// The MFT pass over a synthetic volume of 200,000 records (one in ten a
// deleted file in one of 200 folders), read through the cached device
// reader with the rate limit at 2048 MiB/s.  Prints records per second and
// device bytes read per byte of MFT, for a cold and a warm page cache.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "disk/device_reader.h"
#include "ntfs/testdata/synthetic_ntfs.h"
#include "ntfs/volume.h"
#include "ntfs_scan/mft_pass.h"
#include "testing/test_support.h"

namespace {

constexpr uint64_t kRecords = 200'000;
constexpr uint64_t kFolders = 200;

class CountingSink final : public kd::EventSink {
 public:
  uint64_t events = 0, bytes = 0;
  void emit(std::string_view, std::string payload) override {
    ++events;
    bytes += payload.size();
  }
};

std::vector<uint8_t> build_image() {
  const uint64_t deleted = kRecords / 10;
  kd::testing::SyntheticNtfs v(kRecords, deleted + 16);
  for (uint64_t f = 0; f < kFolders; ++f) v.set_record(16 + f, v.folder("folder" + std::to_string(f), 5, false));
  uint64_t next_cluster = v.data_lcn();
  for (uint64_t n = 16 + kFolders; n < kRecords; ++n) {
    const uint64_t parent = 16 + n % kFolders;
    const bool is_deleted = n % 10 == 0;
    const uint64_t lcn = is_deleted ? next_cluster++ : v.data_lcn();
    v.set_record(n, v.file("file" + std::to_string(n) + ".dat", parent, 3000, lcn, is_deleted));
    if (n % 20 == 0) v.mark(lcn);  // half of the deleted files' clusters are in use again
  }
  return v.image();
}

void run(const std::string& path, uint64_t size, bool cold) {
  if (cold) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  auto reader = kd::open_device_reader(path, size, 0);
  if (!reader) {
    std::fprintf(stderr, "open failed: %s\n", reader.error().text().c_str());
    return;
  }
  auto volume = kd::ntfs::open_ntfs_volume(*reader);
  if (!volume) {
    std::fprintf(stderr, "not NTFS: %s\n", volume.error().text().c_str());
    return;
  }
  CountingSink sink;
  const uint64_t bytes_before = reader->device_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = kd::scan_ntfs_volume(sink, *volume, *reader, false, kd::make_cancel_flag(), false);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) std::fprintf(stderr, "scan failed: %s\n", r.error().c_str());
  const double mft_bytes = static_cast<double>(volume->mft_data_size());
  const double device = static_cast<double>(reader->device_bytes() - bytes_before);
  std::printf("%-5s cache: %.0f records/s (%.3f s for %llu records, %.1f MiB/s), device bytes per MFT byte %.3f, "
              "%llu events\n",
              cold ? "cold" : "warm", static_cast<double>(volume->mft_record_count()) / secs, secs,
              static_cast<unsigned long long>(volume->mft_record_count()), mft_bytes / 1048576.0 / secs,
              device / mft_bytes, static_cast<unsigned long long>(sink.events));
}

}  // namespace

int main() {
  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
  kd::testing::TempDir dir;
  const auto path = (dir / "mft-bench.img").string();
  {
    auto img = build_image();
    kd::testing::write_file(path, img);
    std::printf("synthetic volume: %llu records, %.1f MiB\n", static_cast<unsigned long long>(kRecords),
                static_cast<double>(img.size()) / 1048576.0);
  }
  const uint64_t size = std::filesystem::file_size(path);
  run(path, size, true);
  run(path, size, false);
  run(path, size, false);
  return 0;
}
