// Benchmark: the FAT32 directory walk over a volume with 100,000 deleted
// directory entries (long names), read through the cached device reader with
// the read-rate limit at 2048 MiB/s.  Prints entries per second and the bytes
// read from the device per byte of directory data.
//
// The volume is made by mkfs.fat; its ten folders of 10,000 deleted files
// each are written straight into the image (mtools would take minutes).
//
// Then the orphan-cluster pass over a 4 GiB FAT32 volume (4 KiB clusters)
// whose data area holds bytes of files from /usr/share and ten deleted
// folders of 10,000 files that grew interleaved: the walk alone, the pass
// alone in MB/s of data area, the whole scan, the device reader's plain
// sequential read of the data area (the disk's ceiling), and Sleuth Kit's
// `fls -r -p` on the same image (it also searches for orphan entries), warm
// and cold, with the ratios.
//
// `fat_scan card GIB [REPEATS [empty|photos]]` (root): the quick scan of a
// FAT32 card image of GIB GiB (32 KiB clusters) as the scan command's worker
// runs it (volume path resolved, background priority, the cached reader,
// every phase) on a read-only loop device, beside `fls -r -d` on the same
// device in the same run, warm and cold: wall time and CPU seconds (ours per
// GB of card), min and median.  Two cards (or only the one named): "empty",
// freshly formatted (no directory entries: the search of free clusters reads
// the whole data area), and "photos", whose first half holds photos
// (clusters in use, real bytes from /usr/share) in folders of deleted and
// live entries.  The free clusters are written with bytes too, unless
// KD_BENCH_SPARSE=1 leaves them as holes (a card larger than the free disk
// space).  The images live in a temporary folder, removed after.
//
// `fat_scan exfat IMAGE [REPEATS]` (root): the quick scan of an exFAT image
// made by engine/src/exfat/testdata/make_exfat_many_files.sh, the same way
// on a read-only loop device beside `fls -r -d`, warm and cold: wall and CPU
// seconds, min and median, and the bytes the scan read (the read calls of
// the process, /proc/self/io's rchar) beside the bytes of the volume's
// directories (IMAGE.dirbytes, written by the script).  With
// KD_BENCH_DUMP_EVENTS=FILE one scan's events but Progress go to FILE (and
// nothing else is run), to compare two builds' entries on the same image.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <algorithm>
#include <unistd.h>

#include <sys/resource.h>

#include "device/device_reader.h"
#include "disk/volume_resolve.h"
#include "scan/scan_driver.h"
#include "fat/fat_orphan_collector.h"
#include "fat/fat_orphans.h"
#include "fat/fat_params.h"
#include "fat/fat_scan.h"
#include "platform/background_priority.h"
#include "testing/loop_device.h"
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
  void emit(std::string_view, std::string payload) override {
    bytes += payload.size();
    for (size_t at = payload.find("<orphaned>"); at != std::string::npos; at = payload.find("<orphaned>", at + 1)) {
      ++orphaned;
    }
  }
  uint64_t bytes = 0;
  uint64_t orphaned = 0;  // entries listed under <orphaned> (twice each: name and path, or path only)
};

void drop_caches() {
  ::sync();
  if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    std::fputs("3\n", f);
    std::fclose(f);
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Up to 64 MiB of the bytes of files under /usr/share.
std::vector<uint8_t> share_bytes() {
  std::vector<uint8_t> pool;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share", ec);
       it != std::filesystem::recursive_directory_iterator() && pool.size() < (64u << 20); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec) || it->file_size(ec) < 4096) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::vector<char> b(static_cast<size_t>(std::min<uintmax_t>(it->file_size(ec), 4u << 20)));
    in.read(b.data(), static_cast<std::streamsize>(b.size()));
    pool.insert(pool.end(), b.begin(), b.begin() + in.gcount());
  }
  return pool;
}

// An image of `size` ("4G") formatted FAT32 with that many sectors a
// cluster, and its parameters (over the reader beside them); none (the
// failure printed) when that failed.
struct Formatted {
  kd::CachedDeviceReader reader;
  kd::FatParams params;
};
std::unique_ptr<Formatted> format_fat32(const std::filesystem::path& img, const std::string& size, int sectors) {
  const std::string q = kd::testing::shell_quote(img);
  const auto mk = kd::testing::run_command(
      "truncate -s " + size + " " + q + " && mkfs.fat -F 32 -s " + std::to_string(sectors) + " " + q + " >/dev/null", 300);
  if (mk.exit_code != 0) {
    std::fprintf(stderr, "mkfs.fat failed: %s\n", mk.output.c_str());
    return nullptr;
  }
  auto reader = kd::open_device_reader(img.string(), std::filesystem::file_size(img), 0);
  if (!reader) return nullptr;
  auto made = std::make_unique<Formatted>(Formatted{std::move(*reader), {}});
  auto p = kd::parse_fat_boot_sector(made->reader);
  if (!p) return nullptr;
  made->params = *p;
  return made;
}

// Makes the 4 GiB volume; gives the bytes of its data area, 0 on failure.
uint64_t make_orphan_volume(const std::filesystem::path& img) {
  auto made = format_fat32(img, "4G", 8);
  if (!made) return 0;
  const kd::FatParams* p = &made->params;
  const uint64_t cs = p->cluster_size();
  const uint64_t data_bytes = uint64_t{p->cluster_count()} * cs;
  std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
  auto write_at = [&](uint64_t off, const void* data, size_t n) {
    f.seekp(static_cast<std::streamoff>(off));
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  };
  // The data area: bytes of real files, as deleted files leave them.
  const std::vector<uint8_t> pool = share_bytes();
  if (pool.empty()) return 0;
  for (uint64_t at = 0; at < data_bytes; at += pool.size()) {
    write_at(p->data_offset() + at, pool.data(), static_cast<size_t>(std::min<uint64_t>(pool.size(), data_bytes - at)));
  }
  // Ten deleted folders whose clusters alternate (folder d's k-th cluster
  // at 3 + 10k + d), listing files whose data follow in the order written.
  const uint32_t per_cluster = static_cast<uint32_t>(cs / 96);
  const uint32_t clusters = (kFilesPerFolder + per_cluster - 1) / per_cluster + 1;
  const uint32_t data_base = 3 + clusters * kFolders;
  std::vector<uint8_t> root(cs, 0);
  for (int d = 0; d < kFolders; ++d) {
    uint8_t* e = root.data() + 32 * d;
    std::snprintf(reinterpret_cast<char*>(e), 12, "\xE5OLDER%02d   ", d);
    e[11] = 0x10;
    const uint32_t first = 3 + d;
    put16(e + 20, uint16_t(first >> 16));
    put16(e + 26, uint16_t(first));
    int n = 0;
    for (uint32_t k = 0; k < clusters; ++k) {
      std::vector<uint8_t> c(cs, 0);
      size_t at = 0;
      if (k == 0) {
        std::memcpy(c.data(), ".          \x10", 12);
        std::memcpy(c.data() + 32, "..         \x10", 12);
        at = 64;
      }
      for (; at + 96 <= cs && n < kFilesPerFolder; at += 96, ++n) {
        deleted_file(c.data() + at, d, n, data_base + 4 * static_cast<uint32_t>(n * kFolders + d));
      }
      // Slots too few for another file hold a deleted empty file, so that only
      // the folder's last cluster has an end marker.
      for (; n < kFilesPerFolder && at < cs; at += 32) {
        std::memcpy(c.data() + at, "\xE5ILLER  BIN", 11);
        c[at + 11] = 0x20;
      }
      write_at(kd::fat_cluster_offset(*p, 3 + k * kFolders + d), c.data(), c.size());
    }
  }
  write_at(kd::fat_cluster_offset(*p, 2), root.data(), root.size());
  return data_bytes;
}

struct Figures {
  double walk = 0, pass = 0, scan = 0, read = 0, fls = 0;
  uint64_t files = 0, runs = 0, orphaned = 0;
};

Figures orphan_round(const std::filesystem::path& img, bool cold) {
  Figures fig;
  const uint64_t len = std::filesystem::file_size(img);
  const kd::platform::BackgroundPriority background;
  auto timed = [&](auto&& body) {
    if (cold) drop_caches();
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return seconds_since(t0);
  };
  fig.read = timed([&] {
    auto reader = kd::open_device_reader(img.string(), len, 0);
    auto p = kd::parse_fat_boot_sector(*reader);
    std::vector<uint8_t> buf(kd::kOrphanReadPiece);
    const uint64_t end = p->data_offset() + uint64_t{p->cluster_count()} * p->cluster_size();
    for (uint64_t at = p->data_offset(); at < end; at += buf.size()) {
      (void)reader->read_exact_at(at, std::span<uint8_t>(buf).first(static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at))));
    }
  });
  fig.walk = timed([&] {
    auto reader = kd::open_device_reader(img.string(), len, 0);
    auto p = kd::parse_fat_boot_sector(*reader);
    CountingSink sink;
    (void)kd::scan_fat_volume(sink, *p, kd::make_cancel_flag(), kd::FatScanOptions{.orphan_pass = false});
  });
  fig.pass = timed([&] {
    auto reader = kd::open_device_reader(img.string(), len, 0);
    auto p = kd::parse_fat_boot_sector(*reader);
    fig.runs = kd::find_fat_orphan_dir_clusters(*p, kd::ClusterSet{}, kd::make_cancel_flag(), nullptr).size();
  });
  fig.scan = timed([&] {
    auto reader = kd::open_device_reader(img.string(), len, 0);
    auto p = kd::parse_fat_boot_sector(*reader);
    CountingSink sink;
    fig.files = kd::scan_fat_volume(sink, *p, kd::make_cancel_flag());
    fig.orphaned = sink.orphaned;
  });
  fig.fls = timed([&] {
    (void)kd::testing::run_command("fls -r -p " + kd::testing::shell_quote(img) + " >/dev/null 2>&1", 600);
  });
  return fig;
}

int orphan_bench(const kd::testing::TempDir& dir) {
  const auto img = dir / "fat32-4g.img";
  const uint64_t data_bytes = make_orphan_volume(img);
  if (data_bytes == 0) return 1;
  const double mb = static_cast<double>(data_bytes) / 1048576.0;
  std::printf("\norphan-cluster pass, 4 GiB FAT32 (4 KiB clusters), data area %.0f MiB, %d deleted folders "
              "of %d files that grew interleaved\n", mb, kFolders, kFilesPerFolder);
  const bool can_drop = ::geteuid() == 0;
  for (bool cold : {false, true}) {
    if (cold && !can_drop) break;
    std::vector<Figures> all;
    for (int round = 0; round < 3; ++round) all.push_back(orphan_round(img, cold));
    auto col = [&](double Figures::*m) {
      std::vector<double> v;
      for (const auto& f : all) v.push_back(f.*m);
      std::sort(v.begin(), v.end());
      return std::pair<double, double>{v.front(), v[v.size() / 2]};
    };
    const auto walk = col(&Figures::walk), pass = col(&Figures::pass), scan = col(&Figures::scan),
               read = col(&Figures::read), fls = col(&Figures::fls);
    std::printf("[%s] (min / median of 3)\n", cold ? "cold" : "warm");
    std::printf("  plain walk (no orphan pass)   %7.2f / %7.2f s\n", walk.first, walk.second);
    std::printf("  orphan pass alone             %7.2f / %7.2f s = %6.0f / %6.0f MB/s (%llu runs)\n", pass.first,
                pass.second, mb / pass.first, mb / pass.second, static_cast<unsigned long long>(all[0].runs));
    std::printf("  device reader, plain read     %7.2f / %7.2f s = %6.0f / %6.0f MB/s; pass/read %.2f\n", read.first,
                read.second, mb / read.first, mb / read.second, pass.second / read.second);
    std::printf("  whole walk with orphan pass   %7.2f / %7.2f s (%llu files, %llu paths under <orphaned>)\n",
                scan.first, scan.second, static_cast<unsigned long long>(all[0].files),
                static_cast<unsigned long long>(all[0].orphaned));
    std::printf("  fls -r -p (Sleuth Kit)        %7.2f / %7.2f s; ours/fls %.2f\n", fls.first, fls.second,
                scan.second / fls.second);
  }
  return 0;
}

// ---- card images -----------------------------------------------------------

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Makes a FAT32 card of gib GiB; with photos, its first half holds files in
// use (100 folders of photos, a third of their entries deleted).  Gives the
// bytes of its data area, 0 on failure.
uint64_t make_card(const std::filesystem::path& img, int gib, bool photos, bool sparse) {
  auto made = format_fat32(img, std::to_string(gib) + "G", 64);
  if (!made) return 0;
  const kd::FatParams* p = &made->params;
  const uint64_t cs = p->cluster_size();
  const uint32_t clusters = p->cluster_count();
  const uint64_t data_bytes = uint64_t{clusters} * cs;
  std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
  auto write_at = [&](uint64_t off, const void* data, size_t n) {
    f.seekp(static_cast<std::streamoff>(off));
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  };
  const std::vector<uint8_t> pool = share_bytes();
  if (pool.empty()) return 0;
  const uint32_t used = photos ? clusters / 2 : 0;  // clusters 2 .. 2 + used - 1 hold photos
  const uint64_t fill_end = sparse ? uint64_t{used} * cs : data_bytes;
  for (uint64_t at = 0; at < fill_end; at += pool.size()) {
    write_at(p->data_offset() + at, pool.data(), static_cast<size_t>(std::min<uint64_t>(pool.size(), fill_end - at)));
  }
  if (photos) {
    // 100 folders; each photo 4 MiB (128 clusters) in one chain; each folder
    // one cluster of entries (a folder's own cluster first, then its photos).
    constexpr uint32_t kPhotoClusters = 128;
    const uint32_t per_folder = static_cast<uint32_t>((cs - 64) / 96);
    std::vector<uint8_t> fat(size_t{clusters + 2} * 4, 0);
    auto set_fat = [&](uint32_t c, uint32_t v) { put32(fat.data() + 4ull * c, v); };
    set_fat(0, 0x0FFFFFF8);
    set_fat(1, 0x0FFFFFFF);
    set_fat(2, 0x0FFFFFFF);  // the root
    std::vector<uint8_t> root(cs, 0);
    uint32_t next = 3;
    for (int d = 0; d < 100 && next + 1 < 2 + used; ++d) {
      const uint32_t dir = next++;
      set_fat(dir, 0x0FFFFFFF);
      uint8_t* e = root.data() + 32 * d;
      std::snprintf(reinterpret_cast<char*>(e), 12, "DCIM%03d    ", d);
      e[11] = 0x10;
      put16(e + 20, uint16_t(dir >> 16));
      put16(e + 26, uint16_t(dir));
      std::vector<uint8_t> c(cs, 0);
      std::memcpy(c.data(), ".          \x10", 12);
      std::memcpy(c.data() + 32, "..         \x10", 12);
      for (uint32_t n = 0; n < per_folder && next + kPhotoClusters <= 2 + used; ++n) {
        const uint32_t first = next;
        next += kPhotoClusters;
        uint8_t* slot = c.data() + 64 + 96 * n;
        deleted_file(slot, d, static_cast<int>(n), first);
        put32(slot + 64 + 28, kPhotoClusters * static_cast<uint32_t>(cs));
        if (n % 3 != 0) {  // a live photo: its chain in use, its entry not deleted
          slot[0] = 0x42;
          slot[32] = 0x01;
          slot[64] = 'P';
          for (uint32_t k = 0; k < kPhotoClusters; ++k) set_fat(first + k, k + 1 < kPhotoClusters ? first + k + 1 : 0x0FFFFFFF);
        }
      }
      write_at(kd::fat_cluster_offset(*p, dir), c.data(), c.size());
    }
    write_at(kd::fat_cluster_offset(*p, 2), root.data(), root.size());
    write_at(p->fat_offset(), fat.data(), fat.size());
  }
  return data_bytes;
}

struct CardRun {
  double seconds = 0, cpu = 0;
};

// A quick scan of the device as the scan command runs it; false (and why on
// stderr) when its source cannot be resolved.
bool quick_scan(kd::EventSink& sink, const std::string& device) {
  auto src = kd::resolve_volume_source(device);
  if (!src) {
    std::fprintf(stderr, "resolving %s failed: %s\n", device.c_str(), src.error().text().c_str());
    return false;
  }
  auto r = kd::run_scan(sink, *src, false, kd::make_cancel_flag(), false);
  if (!r) std::fprintf(stderr, "scan failed: %s\n", r.error().c_str());
  return true;
}

CardRun card_scan_once(const std::string& device) {
  CountingSink sink;
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  if (!quick_scan(sink, device)) return {};
  return {seconds_since(t0), cpu_seconds(RUSAGE_SELF) - cpu0};
}

CardRun fls_once(const std::string& device) {
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  (void)kd::testing::run_command("fls -r -d " + kd::testing::shell_quote(device) + " >/dev/null 2>&1", 1800);
  return {seconds_since(t0), cpu_seconds(RUSAGE_CHILDREN) - cpu0};
}

int card_bench(int gib, int repeats, std::string_view only) {
  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
  const bool sparse = std::getenv("KD_BENCH_SPARSE") != nullptr;
  for (const bool photos : {false, true}) {
    if ((only == "empty" && photos) || (only == "photos" && !photos)) continue;
    kd::testing::TempDir dir;
    const auto img = dir / "card.img";
    std::printf("making a %d GiB FAT32 card%s ...\n", gib, photos ? " with photos in its first half" : "");
    std::fflush(stdout);
    const uint64_t data_bytes = make_card(img, gib, photos, sparse);
    if (data_bytes == 0) return 1;
    const kd::testing::LoopDevice loop(img, false);
    if (!loop.ok()) {
      std::fprintf(stderr, "losetup failed: %s\n", loop.error().c_str());
      return 1;
    }
    const std::string& device = loop.node();
    const double gb = static_cast<double>(data_bytes) / 1e9;
    std::printf("%d GiB card, %s, data area %.1f GB%s:\n", gib, photos ? "photos (half in use)" : "no entries", gb,
                sparse ? " (free clusters sparse)" : "");
    for (const bool cold : {false, true}) {
      if (!cold) {
        card_scan_once(device);
        fls_once(device);
      }
      std::vector<double> ours, ours_cpu, fls, fls_cpu;
      for (int i = 0; i < repeats; ++i) {
        if (cold) drop_caches();
        const CardRun o = card_scan_once(device);
        if (cold) drop_caches();
        const CardRun f = fls_once(device);
        ours.push_back(o.seconds), ours_cpu.push_back(o.cpu), fls.push_back(f.seconds), fls_cpu.push_back(f.cpu);
      }
      auto st = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return std::pair<double, double>{v.front(), v[v.size() / 2]};
      };
      const auto a = st(ours), ac = st(ours_cpu), b = st(fls), bc = st(fls_cpu);
      std::printf("  [%s, %d runs] quick scan %7.2f / %7.2f s  cpu %6.2f / %6.2f s (%.3f s/GB)\n", cold ? "cold" : "warm",
                  repeats, a.first, a.second, ac.first, ac.second, ac.second / gb);
      std::printf("  [%s]          fls -r -d  %7.2f / %7.2f s  cpu %6.2f / %6.2f s; ours/fls wall %.2f, cpu %.2f\n",
                  cold ? "cold" : "warm", b.first, b.second, bc.first, bc.second, a.second / b.second,
                  ac.second / bc.second);
      std::fflush(stdout);
    }
  }
  return 0;
}

// ---- exFAT ----------------------------------------------------------------

// The bytes this process has passed through read calls so far.
uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

class DumpSink final : public kd::EventSink {
 public:
  explicit DumpSink(FILE* out) : out_(out) {}
  void emit(std::string_view, std::string payload) override {
    if (!out_ || std::string_view(payload).substr(0, 64).find("\"Progress\"") != std::string_view::npos) return;
    std::fwrite(payload.data(), 1, payload.size(), out_);
    std::fputc('\n', out_);
  }

 private:
  FILE* out_;
};

struct ExfatRun {
  double seconds = 0, cpu = 0;
  uint64_t bytes = 0;
};

ExfatRun exfat_scan_once(const std::string& device, FILE* dump) {
  DumpSink sink(dump);
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  const uint64_t read0 = bytes_read_so_far();
  const auto t0 = std::chrono::steady_clock::now();
  if (!quick_scan(sink, device)) return {};
  return {seconds_since(t0), cpu_seconds(RUSAGE_SELF) - cpu0, bytes_read_so_far() - read0};
}

int exfat_bench(const std::string& image, int repeats) {
  kd::set_scan_speed_limit(kd::scan_speed_limit_from_mb(2048));
  uint64_t dir_bytes = 0;
  {
    std::ifstream in(image + ".dirbytes");
    in >> dir_bytes;
  }
  const kd::testing::LoopDevice loop(image, false);
  if (!loop.ok()) {
    std::fprintf(stderr, "losetup failed: %s\n", loop.error().c_str());
    return 1;
  }
  const std::string& device = loop.node();
  if (const char* path = std::getenv("KD_BENCH_DUMP_EVENTS")) {
    FILE* out = std::fopen(path, "w");
    if (!out) return 1;
    exfat_scan_once(device, out);
    std::fclose(out);
    return 0;
  }
  std::printf("exFAT %s, directories %.1f MB:\n", image.c_str(), static_cast<double>(dir_bytes) / 1e6);
  for (const bool cold : {false, true}) {
    if (!cold) {
      exfat_scan_once(device, nullptr);
      fls_once(device);
    }
    std::vector<double> ours, ours_cpu, fls, fls_cpu;
    uint64_t bytes = 0;
    for (int i = 0; i < repeats; ++i) {
      if (cold) drop_caches();
      const ExfatRun o = exfat_scan_once(device, nullptr);
      if (cold) drop_caches();
      const CardRun f = fls_once(device);
      ours.push_back(o.seconds), ours_cpu.push_back(o.cpu), fls.push_back(f.seconds), fls_cpu.push_back(f.cpu);
      bytes = o.bytes;
    }
    auto st = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return std::pair<double, double>{v.front(), v[v.size() / 2]};
    };
    const auto a = st(ours), ac = st(ours_cpu), b = st(fls), bc = st(fls_cpu);
    std::printf("  [%s, %d runs] quick scan %7.2f / %7.2f s  cpu %6.2f / %6.2f s  read %.1f MB (%.2f x the directories)\n",
                cold ? "cold" : "warm", repeats, a.first, a.second, ac.first, ac.second,
                static_cast<double>(bytes) / 1e6,
                dir_bytes ? static_cast<double>(bytes) / static_cast<double>(dir_bytes) : 0.0);
    std::printf("  [%s]          fls -r -d  %7.2f / %7.2f s  cpu %6.2f / %6.2f s; ours/fls wall %.3f, cpu %.3f\n",
                cold ? "cold" : "warm", b.first, b.second, bc.first, bc.second, a.second / b.second,
                ac.second / bc.second);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "exfat") {
    return exfat_bench(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  }
  if (argc > 2 && std::string_view(argv[1]) == "card") {
    return card_bench(std::atoi(argv[2]), argc > 3 ? std::max(1, std::atoi(argv[3])) : 3, argc > 4 ? argv[4] : "");
  }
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
  return orphan_bench(dir);
}
