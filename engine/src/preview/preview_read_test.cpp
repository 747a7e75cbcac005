// Reading a found file's first bytes for its preview, per source kind: byte
// ranges, two-fragment photos, exFAT chains (in memory), and every file
// system's records on a disk written by the real tools.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/carve_fixtures.h"
#include "common/crypto.h"
#include "device/device_reader.h"
#include "exfat/exfat_directory.h"
#include "exfat/exfat_file.h"
#include "exfat/exfat_test_image.h"
#include "preview/preview_read.h"
#include "preview/preview_type.h"
#include "recovery/recovery_worker.h"
#include "testing/preview_disk.h"
#include "testing/disk_images.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes a data URL carries, and its type.
struct Decoded {
  std::string type;
  Bytes bytes;
};
std::optional<Decoded> decode(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  const size_t semi = url->find(";base64,");
  EXPECT_EQ(url->rfind("data:", 0), 0u);
  EXPECT_NE(semi, std::string::npos);
  Decoded d{url->substr(5, semi - 5), {}};
  EXPECT_TRUE(base64_decode(std::string_view(*url).substr(semi + 8), d.bytes));
  return d;
}

std::optional<Decoded> preview(const ByteReader& volume, uint64_t length, PreviewRequest req) {
  auto r = preview_volume_file(volume, length, req);
  EXPECT_TRUE(r) << r.error();
  return r ? decode(*r) : std::nullopt;
}

Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

TEST(PreviewRead, CarvedRanges) {
  // A carved photo said to be 20 MiB: its first 8 MiB are shown.
  Bytes vol = testing::pseudo_random_bytes(kPreviewLimit + 3 * 4096, 1);
  vol[4096] = 0xFF, vol[4097] = 0xD8, vol[4098] = 0xFF;
  MemoryReader m(vol);
  auto d = preview(m, vol.size(), {4096, 20u << 20, "big.jpg", FileSource::Carved});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "image/jpeg");
  EXPECT_EQ(d->bytes, slice(vol, 4096, kPreviewLimit));

  // At the device's end the piece that cannot be read whole is not kept.
  Bytes small = testing::pseudo_random_bytes(3 * 1048576 + 500, 2);
  std::memcpy(small.data(), "%PDF-1.4", 8);
  MemoryReader s(small);
  d = preview(s, small.size(), {0, 5u << 20, "doc.pdf", FileSource::Carved});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "application/pdf");
  EXPECT_EQ(d->bytes, slice(small, 0, 3 * 1048576));

  // An offset no seek can reach reads nothing: null, or an empty text.
  const uint64_t far = uint64_t{1} << 63;
  EXPECT_FALSE(preview(s, small.size(), {far, 10, "far.jpg", FileSource::Carved}));
  d = preview(s, small.size(), {far, 10, "far.txt", FileSource::Carved});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "text/plain");
  EXPECT_TRUE(d->bytes.empty());
}

TEST(PreviewRead, TwoFragmentPhotos) {
  const Bytes& jpeg = carve_test::Fixtures::get()["jpeg_big"];
  if (jpeg.empty()) GTEST_SKIP() << "needs cjpeg";
  const uint64_t start = 12 * 4096;
  const Bytes img = carve_test::two_fragment_image(jpeg, start, 8192, 90'112, 400'000);
  MemoryReader m(img);
  auto d = preview(m, img.size(), {start, 0, "frag.jpg", FileSource::CarvedFragmented});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "image/jpeg");
  EXPECT_EQ(d->bytes, jpeg);
  // No second piece found (unknown volume length, or no photo there): null.
  EXPECT_FALSE(preview(m, 0, {start, 0, "frag.jpg", FileSource::CarvedFragmented}));
  EXPECT_FALSE(preview(m, img.size(), {4096, 0, "none.jpg", FileSource::CarvedFragmented}));
}

// The width and height a JPEG's first frame header gives.
std::pair<int, int> jpeg_size(const Bytes& b) {
  for (size_t i = 2; i + 8 < b.size(); ++i) {
    if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) return {b[i + 7] << 8 | b[i + 8], b[i + 5] << 8 | b[i + 6]};
  }
  return {0, 0};
}

TEST(PreviewRead, PhotosForABoxAreSentScaled) {
  const Bytes& jpeg = carve_test::Fixtures::get()["jpeg_big"];  // 320 x 240
  if (jpeg.empty()) GTEST_SKIP() << "needs cjpeg";
  // Nine MiB of comments ahead of the picture: past a plain preview's limit.
  Bytes photo = {0xFF, 0xD8};
  for (int i = 0; i < 145; ++i) {
    photo.insert(photo.end(), {0xFF, 0xFE, 0xFD, 0xEA});
    photo.insert(photo.end(), 65'000, 'c');
  }
  photo.insert(photo.end(), jpeg.begin() + 2, jpeg.end());
  ASSERT_GT(photo.size(), kPreviewLimit);
  Bytes vol(4096, 0);
  vol.insert(vol.end(), photo.begin(), photo.end());
  vol.resize(vol.size() + 4096);
  MemoryReader m(vol);
  const PreviewRequest req{4096, photo.size(), "harbour.JPG", FileSource::Carved};

  // For a box: the whole photo read, scaled to fit.
  auto r = preview_volume_file(m, vol.size(), req, PreviewBox{100, 100});
  ASSERT_TRUE(r && *r);
  auto d = decode(*r);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "image/jpeg");
  EXPECT_EQ(jpeg_size(d->bytes), std::make_pair(100, 75));
  EXPECT_LT(d->bytes.size(), 100'000u);
  // A box it fits in: the photo as it is (read whole).
  d = decode(*preview_volume_file(m, vol.size(), req, PreviewBox{400, 400}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, photo);
  // No box: the first 8 MiB as read, as before.
  d = preview(m, vol.size(), req);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, slice(photo, 0, kPreviewLimit));
  // Another name keeps its own limit: the picture is past it, so the bytes
  // read are sent as they are.
  d = decode(*preview_volume_file(m, vol.size(), {4096, photo.size(), "harbour.bin", FileSource::Carved}, PreviewBox{100, 100}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, slice(photo, 0, kPreviewLimit));
}

// 512-byte clusters; cluster c holds the byte c in every place.
struct ChainVolume {
  testing::ExfatImage img;
  ChainVolume() {
    for (uint32_t c = 3; c < 20; ++c) img.write_cluster(c, Bytes(512, static_cast<uint8_t>(c)));
  }
  Bytes run(std::initializer_list<std::pair<uint32_t, size_t>> parts) {
    Bytes out;
    for (auto [c, n] : parts) out.insert(out.end(), n, static_cast<uint8_t>(c));
    return out;
  }
};

TEST(PreviewRead, ExfatChains) {
  ChainVolume v;
  v.img.set_fat(3, 7);
  v.img.set_fat(7, 5);
  v.img.set_fat(5, 0xFFFFFFFF);  // 3 -> 7 -> 5
  v.img.set_fat(9, 11);
  v.img.set_fat(11, 9);  // 9 -> 11 -> 9 ...
  v.img.set_fat(13, 0);  // deleted: the table entry was cleared
  v.img.set_fat(15, 0xFFFFFFF7);  // bad cluster mark
  MemoryReader m(v.img.bytes);
  auto params = parse_exfat_boot_sector(m);
  ASSERT_TRUE(params) << params.error().text();

  const struct {
    const char* what;
    uint64_t record;
    uint64_t wanted;
    uint64_t limit;
    Bytes expect;
    std::string error;  // of read_exfat_chain
  } rows[] = {
      {"along the chain", 3, 1300, kPreviewLimit, v.run({{3, 512}, {7, 512}, {5, 276}}), ""},
      {"chain shorter than the size", 3, 5000, kPreviewLimit, v.run({{3, 512}, {7, 512}, {5, 512}}), ""},
      {"a loop ends at the first repetition", 9, 5000, kPreviewLimit, v.run({{9, 512}, {11, 512}}), ""},
      {"a cleared chain gives the first cluster", 13, 1500, kPreviewLimit, v.run({{13, 512}}), ""},
      {"a bad-cluster mark ends the chain", 15, 1500, kPreviewLimit, v.run({{15, 512}}), ""},
      {"stored without a chain: one run", exfat_record_number(13, true), 1500, kPreviewLimit,
       v.run({{13, 512}, {14, 512}, {15, 476}}), ""},
      {"nothing wanted", 3, 0, kPreviewLimit, {}, ""},
      {"the size limit", 3, 1300, 600, v.run({{3, 512}, {7, 88}}), "I/O error: preview size limit reached"},
      {"first cluster 1", 1, 100, kPreviewLimit, {}, "corrupt structure: cannot recover a file with no valid first cluster"},
      {"first cluster 0", exfat_record_number(0, true), 100, kPreviewLimit, {},
       "corrupt structure: cannot recover a file with no valid first cluster"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    PreviewBuffer buf(r.limit);
    auto got = read_exfat_chain(*params, r.record, r.wanted, buf);
    EXPECT_EQ(buf.bytes(), r.expect);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, r.expect.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), r.error);
    }
  }

  // Through the preview; an entry another file system's scan found is
  // refused, never read as this one's.
  v.img.write_cluster(3, {'t', 'x', 't', '\n'});
  MemoryReader m2(v.img.bytes);
  const auto foreign = preview_volume_file(m2, v.img.bytes.size(), {3, 516, "a.txt", FileSource::NtfsMft});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(),
            "unsupported filesystem: an entry from NtfsMft cannot be read from this exFAT volume: another file "
            "system's scan found it");
  auto d = preview(m2, v.img.bytes.size(), {3, 516, "a.txt", FileSource::ExfatDirectory});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "text/plain");
  EXPECT_EQ(d->bytes.size(), 516u);
  EXPECT_FALSE(preview(m2, v.img.bytes.size(), {1, 516, "a.jpg", FileSource::ExfatDirectory}));
}

TEST(PreviewRead, RefusalsAreOnlyForTheVolume) {
  // Not NTFS, FAT or exFAT: refused with the exFAT check's text, unless carved.
  Bytes zeros(1 << 20, 0);
  zeros[0] = 'B', zeros[1] = 'M';
  MemoryReader m(zeros);
  auto r = preview_volume_file(m, zeros.size(), {0, 100, "a.bmp", FileSource::FatDirectory});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported filesystem: boot sector FileSystemName field is not EXFAT");
  auto carved = preview_volume_file(m, zeros.size(), {0, 100, "a.bmp", FileSource::Carved});
  ASSERT_TRUE(carved) << carved.error();
  ASSERT_TRUE(*carved);
  EXPECT_EQ(carved->value().rfind("data:image/bmp;base64,", 0), 0u);

  auto missing = get_file_preview_worker({"/nonexistent/kd-device", 0, 0, false},
                                         {0, 1, "a.jpg", FileSource::Carved});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "platform error: open(/nonexistent/kd-device) failed: No such file or directory (os error 2)");
}

// A sparse file in d as the device: 40 MiB of zeros after an MP4 header.
VolumeSource video_device(const testing::TempDir& d) {
  const auto dev = d / "video.img";
  {
    std::ofstream f(dev, std::ios::binary);
    f.write("\0\0\0\x18" "ftypqt  ", 12);
  }
  std::filesystem::resize_file(dev, 40u << 20);
  return {dev.string(), 0, 40u << 20, false};
}

TEST(PreviewRead, VideoNamesGetTheLargerLimit) {
  testing::TempDir d;
  const VolumeSource src = video_device(d);
  testing::ScopedSpeedLimit fast(2048);
  for (const auto& [name, limit] : {std::pair{"clip.MOV", kVideoPreviewLimit}, {"clip.mov.bak", kPreviewLimit}}) {
    auto r = get_file_preview_worker(src, {0, 40u << 20, name, FileSource::Carved});
    ASSERT_TRUE(r && *r) << name;
    auto dec = decode(*r);
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec->type, "video/mp4");
    EXPECT_EQ(dec->bytes.size(), limit) << name;
  }
}

// A preview is one file's bytes asked for by a click: the limit on the
// scans' reading does not hold it up.  Metered at 1 MiB/s the 32 MiB it
// reads would take half a minute.
TEST(PreviewRead, ThePreviewDoesNotWaitForTheScanSpeedLimit) {
  testing::TempDir d;
  const VolumeSource src = video_device(d);
  testing::ScopedSpeedLimit slow(1);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = get_file_preview_worker(src, {0, 40u << 20, "clip.mov", FileSource::Carved});
  ASSERT_TRUE(r && *r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// The root directory entries of the exFAT partition, live and deleted.
std::vector<ExfatDirEntry> exfat_root(const ByteReader& volume) {
  auto p = parse_exfat_boot_sector(volume);
  EXPECT_TRUE(p);
  if (!p) return {};
  Bytes dir;
  auto r = read_exfat_file(*p, p->root_cluster, 1 << 20, [&](std::span<const uint8_t> b) -> IoResult<void> {
    dir.insert(dir.end(), b.begin(), b.end());
    return {};
  });
  EXPECT_TRUE(r);
  return decode_exfat_directory(dir);
}

TEST(PreviewRead, FilesOnRealVolumes) {
  KD_REQUIRE_PREVIEW_DISK(disk);
  testing::ScopedSpeedLimit fast(2048);
  const auto expect_shown = [&](const VolumeSource& src, PreviewRequest req, const std::string& type,
                                const testing::PreviewDiskFile& f) {
    SCOPED_TRACE(req.name);
    auto r = get_file_preview_worker(src, req);
    ASSERT_TRUE(r) << r.error();
    auto dec = decode(*r);
    ASSERT_TRUE(dec) << "no preview";
    EXPECT_EQ(dec->type, type);
    EXPECT_EQ(dec->bytes, testing::read_file(f.contents));
  };
  const auto expect_null = [&](const VolumeSource& src, PreviewRequest req) {
    auto r = get_file_preview_worker(src, req);
    ASSERT_TRUE(r) << req.name << ": " << r.error();
    EXPECT_FALSE(*r) << req.name << ": " << r->value().substr(0, 40);
  };
  const auto ntfs_file = [&](const std::string& name, const std::string& shown_name, FileSource s) {
    const auto& f = disk->file("ntfs", name);
    return std::pair{f, PreviewRequest{f.record.value_or(0), f.size, shown_name, s}};
  };

  // NTFS: deleted files, resident, non-resident and compressed.
  for (const auto& [name, shown, type] : {std::tuple{"photo.jpg", "photo.jpg", "image/jpeg"},
                                          {"notes.txt", "notes.txt", "text/plain"},
                                          {"small.txt", "small.txt", "text/plain"},
                                          {"Packed\\log.txt", "log.txt", "text/plain"}}) {
    auto [f, req] = ntfs_file(name, shown, FileSource::NtfsMft);
    expect_shown(disk->ntfs(), req, type, f);
  }
  // Found by its index entry: read the same way.
  {
    auto [f, req] = ntfs_file("notes.txt", "notes.txt", FileSource::NtfsIndex);
    expect_shown(disk->ntfs(), req, "text/plain", f);
  }
  // UTF-16 text, markup and a folder: nothing to show.
  for (const auto& name : {"wide.txt", "page.html", "drawing.svg", "Album"}) {
    expect_null(disk->ntfs(), ntfs_file(name, name, FileSource::NtfsMft).second);
  }
  // A record reused since the scan holds another photo now: not shown as this one.
  {
    auto [f, req] = ntfs_file("first.jpg", "first.jpg", FileSource::NtfsMft);
    ASSERT_EQ(f.note, "reused");
    expect_null(disk->ntfs(), req);
    for (const auto& g : disk->files) {
      if (g.record == f.record && g.note == "live") {
        expect_shown(disk->ntfs(), {*g.record, g.size, g.name, FileSource::NtfsMft}, "image/jpeg", g);
      }
    }
  }

  // A record past the end of the MFT is no file the scan listed: refused
  // with the text its recovery fails with, also for a name that shows an
  // empty read as text.
  for (const char* name : {"far.txt", "far.jpg"}) {
    SCOPED_TRACE(name);
    const PreviewRequest far{uint64_t{1} << 30, 100, name, FileSource::NtfsMft};
    auto r = get_file_preview_worker(disk->ntfs(), far);
    ASSERT_FALSE(r) << (r->has_value() ? r->value().substr(0, 40) : "null");
    RecordingEventSink sink;
    std::ostringstream diag;
    testing::TempDir out;
    Expected<uint32_t, std::string> n = unexpected(std::string());
    std::thread([&] {
      n = recover_files_worker(sink, disk->ntfs(), (out / "d").string(),
                               {{FileSource::NtfsMft, far.record_number, far.name, "\\", far.size}}, make_cancel_flag(), diag);
    }).join();
    ASSERT_TRUE(n) << n.error();
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(r.error(), Json::parse(events[0].payload)["data"]["error"].get<std::string>());
    EXPECT_EQ(r.error().rfind("ntfs parser error: record 1073741824 is beyond the end of the MFT (", 0), 0u) << r.error();
  }

  // FAT: consecutive clusters from the first.
  for (const auto& [name, type] : {std::pair{"scan.png", "image/png"}, {"letter.txt", "text/plain"}}) {
    const auto& f = disk->file("fat", name);
    expect_shown(disk->fat(), {f.record.value_or(0), f.size, f.name, FileSource::FatDirectory}, type, f);
  }
  expect_null(disk->fat(), {1, 100, "scan.jpg", FileSource::FatDirectory});
  expect_null(disk->fat(), {0, 100, "scan.jpg", FileSource::FatDirectory});

  // exFAT: a live file in two pieces along its chain, and a deleted file
  // stored without a chain, read as its one run (its table entries are 0).
  auto dev = open_device_reader(disk->image.string(), disk->kExfatSize, disk->kExfatOffset);
  ASSERT_TRUE(dev);
  bool chain_seen = false, whole_seen = false;
  for (const ExfatDirEntry& e : exfat_root(*dev)) {
    const uint64_t record = exfat_record_number(e.first_cluster, e.no_fat_chain);
    if (e.name == "chain.txt" && !e.deleted) {
      EXPECT_FALSE(e.no_fat_chain);
      expect_shown(disk->exfat(), {record, e.data_length, e.name, FileSource::ExfatDirectory}, "text/plain",
                   disk->file("exfat", "chain.txt"));
      chain_seen = true;
    }
    if (e.name == "whole.gif" && e.deleted) {
      EXPECT_TRUE(e.no_fat_chain);
      expect_shown(disk->exfat(), {record, e.data_length, e.name, FileSource::ExfatDirectory}, "image/gif",
                   disk->file("exfat", "whole.gif"));
      whole_seen = true;
    }
  }
  EXPECT_TRUE(chain_seen && whole_seen);

  // The whole disk is no volume: refused, except for carved ranges.
  const VolumeSource whole{disk->image.string(), 0, std::filesystem::file_size(disk->image), false};
  auto r = get_file_preview_worker(whole, {67, 100, "photo.jpg", FileSource::NtfsMft});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported filesystem: boot sector FileSystemName field is not EXFAT");
}

}  // namespace
}  // namespace kd
