// Benchmark: the FAT32 directory walk over a volume with 100,000 deleted
// directory entries (long names), read through the cached device reader with
// the read-rate limit at 2048 MiB/s.  Prints entries per second and the bytes
// read from the device per byte of directory data.
//
// The volume is made by mkfs.fat; its ten folders of 10,000 deleted files
// each are written straight into the image (mtools would take minutes).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/device_reader.h"
#include "fat/fat_params.h"
#include "fat/fat_scan.h"
#include "testing/test_support.h"

namespace {

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 10'000;

void put16(uint8_t* b, uint16_t v) { b[0] = uint8_t(v), b[1] = uint8_t(v >> 8); }
void put32(uint8_t* b, uint32_t v) { for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i)); }

// Two long-name parts and a short entry: 96 bytes.
void deleted_file(uint8_t* out, int folder, int n, uint32_t cluster) {
  static constexpr uint8_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  char name[32];
  std::snprintf(name, sizeof name, "photo %02d-%05d.jpg", folder, n);  // 18 characters
  std::u16string units(name, name + std::strlen(name));
  units.push_back(0);
  units.resize(26, 0xFFFF);
  for (int part = 1; part >= 0; --part) {
    uint8_t* e = out + (1 - part) * 32;
    e[0] = 0xE5;
    e[11] = 0x0F;
    for (int i = 0; i < 13; ++i) put16(e + kOffsets[i], units[part * 13 + i]);
  }
  uint8_t* s = out + 64;
  std::memcpy(s, "\xE5HOTO~1 JPG", 11);
  s[11] = 0x20;
  put16(s + 20, uint16_t(cluster >> 16));
  put16(s + 22, 0x6000);
  put16(s + 24, 0x5284);
  put16(s + 26, uint16_t(cluster));
  put32(s + 28, 12345);
}

class CountingSink final : public kd::EventSink {
 public:
  void emit(std::string_view, std::string payload) override { bytes += payload.size(); }
  uint64_t bytes = 0;
};

}  // namespace

int main() {
  kd::testing::TempDir dir;
  const auto img = dir / "fat32.img";
  const auto mk = kd::testing::run_command(
      "truncate -s 256M " + kd::testing::shell_quote(img) + " && mkfs.fat -F 32 -s 8 " +
          kd::testing::shell_quote(img) + " >/dev/null",
      120);
  if (mk.exit_code != 0) {
    std::fprintf(stderr, "mkfs.fat failed: %s\n", mk.output.c_str());
    return 1;
  }

  uint64_t dir_bytes = 0;
  {
    auto reader = kd::open_device_reader(img.string(), std::filesystem::file_size(img), 0);
    auto p = kd::parse_fat_boot_sector(*reader);
    if (!reader || !p) return 1;
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    const uint64_t cluster = p->cluster_size();
    const uint32_t per_dir = static_cast<uint32_t>((kFilesPerFolder * 96 + 64 + cluster - 1) / cluster);
    auto write_at = [&](uint64_t off, const void* data, size_t n) {
      f.seekp(static_cast<std::streamoff>(off));
      f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    };
    auto set_fat = [&](uint32_t c, uint32_t v) {
      uint8_t b[4];
      put32(b, v);
      write_at(p->fat_offset() + 4ull * c, b, 4);
    };
    std::vector<uint8_t> root(cluster, 0);
    uint32_t next = 3;  // the root is cluster 2
    for (int d = 0; d < kFolders; ++d) {
      const uint32_t first = next;
      next += per_dir;
      uint8_t* e = root.data() + 32 * d;
      std::snprintf(reinterpret_cast<char*>(e), 12, "FOLDER%02d   ", d);
      e[11] = 0x10;
      put16(e + 20, uint16_t(first >> 16));
      put16(e + 26, uint16_t(first));
      std::vector<uint8_t> data(size_t{per_dir} * cluster, 0);
      std::memcpy(data.data(), ".          \x10", 12);
      std::memcpy(data.data() + 32, "..         \x10", 12);
      for (int n = 0; n < kFilesPerFolder; ++n) deleted_file(data.data() + 64 + 96 * n, d, n, 100000 + n);
      write_at(kd::fat_cluster_offset(*p, first), data.data(), data.size());
      for (uint32_t c = first; c < first + per_dir; ++c) set_fat(c, c + 1 < first + per_dir ? c + 1 : 0x0FFFFFFF);
      dir_bytes += data.size();
    }
    write_at(kd::fat_cluster_offset(*p, 2), root.data(), root.size());
    dir_bytes += root.size();
  }

  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
  for (int round = 1; round <= 3; ++round) {
    auto reader = kd::open_device_reader(img.string(), std::filesystem::file_size(img), 0);
    auto p = kd::parse_fat_boot_sector(*reader);
    CountingSink sink;
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t files = kd::scan_fat_volume(sink, *p, kd::make_cancel_flag());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("round %d: %llu entries in %.3f s = %.0f entries/s; device bytes per directory byte %.2f; "
                "event payload %.1f MB\n",
                round, static_cast<unsigned long long>(files), s, static_cast<double>(files) / s,
                static_cast<double>(reader->device_bytes()) / static_cast<double>(dir_bytes),
                static_cast<double>(sink.bytes) / 1e6);
  }
  return 0;
}
