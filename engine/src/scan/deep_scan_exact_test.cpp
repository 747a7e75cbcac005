// Deep scans of volumes made by the real tools: a photo split at 2 KiB
// cluster bounds on FAT16 comes back exactly, at the cluster size the
// recovery reads from the boot sector; the small files an NTFS volume keeps
// inside its MFT records are not carved out of the MFT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/carve_fixtures.h"
#include "carve/jpeg_frag.h"
#include "testing/scan_test_support.h"
#include "scan/volume_cluster.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using carve_test::Bytes;
namespace fs = std::filesystem;

testing::DecodedScan deep_scan(const fs::path& image) {
  RecordingEventSink sink;
  const auto r = testing::run_scan_on_thread(sink, VolumeSource{image.string(), 0, fs::file_size(image), false}, true,
                                             make_cancel_flag());
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return testing::decode_scan(sink);
}

bool sh(const std::string& cmd) {
  const auto r = testing::run_command(cmd, 120);
  EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
  return r.exit_code == 0;
}

TEST(DeepScanExact, PhotoSplitAtTwoKibClustersOnFat16) {
  for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "cjpeg"}) {
    if (!testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
  }
  testing::TempDir dir;
  const std::string d = testing::shell_quote(dir.path().string());
  testing::write_file(dir / "p.ppm", carve_test::make_ppm(480, 360, 31));
  testing::write_file(dir / "a.txt", std::string(1000, 'a'));
  testing::write_file(dir / "b.bin", testing::pseudo_random_bytes(11 * 2048, 32));
  testing::write_file(dir / "c.bin", testing::pseudo_random_bytes(40'000, 33));
  const std::string img = d + "/fat16.img";
  const std::string mt = "cd " + d + " && MTOOLS_SKIP_CHECK=1 ";
  // Two-KiB clusters; the photo fills b's eleven clusters, then goes on after c.
  ASSERT_TRUE(sh("cd " + d + " && cjpeg -quality 90 p.ppm > photo.jpg && mkfs.fat -F 16 -s 4 -S 512 -C fat16.img 16384 >/dev/null"));
  ASSERT_TRUE(sh(mt + "mcopy -i " + img + " a.txt b.bin c.bin ::/ && " + "MTOOLS_SKIP_CHECK=1 mdel -i " + img +
                 " ::b.bin && MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " photo.jpg ::/ && MTOOLS_SKIP_CHECK=1 mdel -i " +
                 img + " ::photo.jpg"));
  const Bytes photo = testing::read_file(dir / "photo.jpg");
  ASSERT_GT(photo.size(), 11u * 2048 * 2);

  const auto scan = deep_scan(dir / "fat16.img");
  const Json* carved = nullptr;
  for (const auto& e : scan.entries) {
    if (e["source"] == "CarvedFragmented") carved = &e;
  }
  ASSERT_TRUE(carved) << "no two-piece carve";
  EXPECT_EQ((*carved)["size"], photo.size());

  // The recovery's search: the cluster size from the boot sector, the same pieces.
  const Bytes volume = testing::read_file(dir / "fat16.img");
  MemoryReader reader(volume);
  EXPECT_EQ(volume_cluster_size(reader), 2048u);
  const uint64_t start = (*carved)["record_number"];
  const auto f = reassemble_bifragment_jpeg(reader, start, volume.size(), volume_cluster_size(reader));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first_len, 11u * 2048);  // not a multiple of 4,096
  Bytes joined(volume.begin() + static_cast<ptrdiff_t>(start), volume.begin() + static_cast<ptrdiff_t>(start + f->first_len));
  joined.insert(joined.end(), volume.begin() + static_cast<ptrdiff_t>(f->second_offset),
                volume.begin() + static_cast<ptrdiff_t>(f->second_offset + f->second_len));
  EXPECT_EQ(joined, photo);
}

TEST(DeepScanExact, NoCarveInsideTheMft) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root (ntfs-3g FUSE mount)";
  for (const char* tool : {"mkntfs", "ntfs-3g", "ppmtobmp", "ppmtogif", "pnmtopng"}) {
    if (!testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
  }
  testing::TempDir dir;
  const std::string d = testing::shell_quote(dir.path().string());
  fs::create_directories(dir / "mnt");
  testing::write_file(dir / "s.ppm", carve_test::make_ppm(7, 6, 34));
  ASSERT_TRUE(sh("cd " + d + " && ppmtobmp -bpp 24 s.ppm > s.bmp 2>/dev/null && ppmtogif s.ppm > s.gif 2>/dev/null && "
                 "pnmtopng s.ppm > s.png 2>/dev/null && truncate -s 16M ntfs.img && mkntfs -q -F -f ntfs.img"));
  for (const char* f : {"s.bmp", "s.gif", "s.png"}) ASSERT_LT(fs::file_size(dir / f), 400u) << f;
  // 300 small files, each kept inside its MFT record, then deleted.
  const std::string mount = "cd " + d + " && ntfs-3g ntfs.img mnt";
  ASSERT_TRUE(sh(mount + " && for i in $(seq 1 100); do cp s.bmp mnt/f$i.bmp; cp s.gif mnt/f$i.gif; cp s.png mnt/f$i.png; "
                         "done; umount mnt"));
  ASSERT_TRUE(sh(mount + " && rm mnt/f* && umount mnt"));

  const auto scan = deep_scan(dir / "ntfs.img");
  size_t deleted = 0;
  for (const auto& e : scan.entries) {
    EXPECT_NE(e["source"], "Carved") << "carved at " << e["record_number"] << ": " << e["name"];
    deleted += e["source"] == "NtfsMft" && e["deleted"] == true;
  }
  EXPECT_GE(deleted, 300u);
}

}  // namespace
}  // namespace kd
