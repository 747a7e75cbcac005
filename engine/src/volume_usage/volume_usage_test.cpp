#include "volume_usage/volume_usage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "device/device_reader.h"
#include "disk/enumeration.h"
#include "testing/disk_images.h"
#include "testing/fake_storage_tree.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using testing::run_command;
using testing::shell_quote;
namespace fs = std::filesystem;

// The first number after `key` in a tool's report.
uint64_t number_after(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return UINT64_MAX;
  size_t i = at + key.size();
  while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  return std::stoull(text.substr(i));
}

VolumeUsage usage_of(const fs::path& img, FileSystemKind kind) {
  testing::ScopedSpeedLimit fast(2048);
  auto r = open_device_reader(img.string(), fs::file_size(img), 0);
  EXPECT_TRUE(r);
  if (!r) return {};
  return read_volume_usage(*r, kind);
}

void sh(const std::string& cmd) {
  auto r = run_command(cmd, 60);
  ASSERT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
}

struct Made {
  fs::path image;
  FileSystemKind kind;
  std::string label;
  uint64_t free_bytes;  // as the file system's own tool reports
  uint64_t cluster;
};

// Volumes made by the real tools, files written into them, free space as
// their own checkers count it.
TEST(VolumeUsage, FreeSpaceAndLabelAsTheFileSystemsOwnToolsSayUnmounted) {
  for (const char* t : {"mkntfs", "ntfscp", "ntfsinfo", "mkfs.fat", "mcopy", "fsck.fat"}) KD_REQUIRE_TOOL(t);
  testing::TempDir dir;
  const auto d = dir.path();
  testing::write_file(d / "a.bin", testing::pseudo_random_bytes(300'000, 1));
  testing::write_file(d / "b.bin", testing::pseudo_random_bytes(1'200'000, 2));
  std::vector<Made> made;

  {  // NTFS with a label, two files written without mounting
    const auto img = d / "n.img";
    sh("truncate -s 16M " + shell_quote(img.string()) + " && mkntfs -q -F -Q -L 'Evidence NTFS' " +
       shell_quote(img.string()) + " >/dev/null 2>&1");
    for (const char* f : {"a.bin", "b.bin"}) {
      sh("ntfscp " + shell_quote(img.string()) + " " + shell_quote((d / f).string()) + " " + f + " >/dev/null 2>&1");
    }
    const auto info = run_command("ntfsinfo -m " + shell_quote(img.string()) + " 2>/dev/null", 60).output;
    made.push_back({img, FileSystemKind::Ntfs, "Evidence NTFS", number_after(info, "Free Clusters:") * 4096, 4096});
  }
  // FAT32 (FSInfo kept by mtools), then the same with FSInfo's count
  // unknown, then FAT16 (no FSInfo): counted from the FAT.
  for (const auto& [name, fmt, label, kind] :
       {std::tuple{"f32.img", "-F 32 -s 1", "PHOTOS", FileSystemKind::Fat32},
        std::tuple{"f16.img", "-F 16", "DATA16", FileSystemKind::Fat16}}) {
    const auto img = d / name;
    sh("truncate -s 36M " + shell_quote(img.string()) + " && mkfs.fat " + fmt + " -n " + label + " " +
       shell_quote(img.string()) + " >/dev/null");
    sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + shell_quote(img.string()) + " " + shell_quote((d / "a.bin").string()) +
       " " + shell_quote((d / "b.bin").string()) + " ::/");
    const auto fsck = run_command("fsck.fat -n -v " + shell_quote(img.string()), 60).output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fsck, m, std::regex(R"((\d+)/(\d+) clusters)"))) << fsck;
    std::smatch c;
    ASSERT_TRUE(std::regex_search(fsck, c, std::regex(R"((\d+) bytes per cluster)"))) << fsck;
    const uint64_t cs = std::stoull(c[1]);
    made.push_back({img, kind, label, (std::stoull(m[2]) - std::stoull(m[1])) * cs, cs});
    if (kind == FileSystemKind::Fat32) {
      // The same volume with FSInfo's free count set to "unknown".
      const auto copy = d / "f32-nofsinfo.img";
      fs::copy_file(img, copy);
      std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(512 + 488);
      const char unknown[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
      f.write(unknown, 4);
      f.close();
      made.push_back({copy, kind, label, made.back().free_bytes, cs});
    }
  }
  if (testing::is_root() && testing::have_tool("mkfs.exfat") && testing::have_tool("mount.exfat-fuse") &&
      testing::have_tool("dump.exfat")) {
    const auto img = d / "e.img";
    const auto mnt = d / "mnt";
    fs::create_directories(mnt);
    sh("truncate -s 16M " + shell_quote(img.string()) + " && mkfs.exfat -L Camera " + shell_quote(img.string()) +
       " >/dev/null");
    // FUSE wants a block device: a writable loop device over the image,
    // detached again whatever happens.
    auto attach = run_command("losetup -f --show " + shell_quote(img.string()), 30);
    ASSERT_EQ(attach.exit_code, 0) << attach.output;
    std::string node = attach.output;
    while (!node.empty() && node.back() == '\n') node.pop_back();
    auto mounted = run_command("mount.exfat-fuse " + shell_quote(node) + " " + shell_quote(mnt.string()), 60);
    testing::CommandResult cp;
    if (mounted.exit_code == 0) {
      cp = run_command("cp " + shell_quote((d / "a.bin").string()) + " " + shell_quote((d / "b.bin").string()) +
                           " " + shell_quote(mnt.string()) + " && sync",
                       60);
      run_command("umount " + shell_quote(mnt.string()), 60);
    }
    run_command("losetup -d " + shell_quote(node), 30);
    ASSERT_EQ(mounted.exit_code, 0) << mounted.output;
    ASSERT_EQ(cp.exit_code, 0) << cp.output;
    const auto dump = run_command("dump.exfat " + shell_quote(img.string()), 60).output;
    const uint64_t cs = number_after(dump, "Cluster size:");
    made.push_back({img, FileSystemKind::ExFat, "Camera", number_after(dump, "Free Clusters:") * cs, cs});
  }

  for (const auto& v : made) {
    SCOPED_TRACE(v.image.filename().string());
    const VolumeUsage u = usage_of(v.image, v.kind);
    EXPECT_EQ(u.label, v.label);
    ASSERT_TRUE(u.free_bytes);
    const uint64_t diff = *u.free_bytes > v.free_bytes ? *u.free_bytes - v.free_bytes : v.free_bytes - *u.free_bytes;
    EXPECT_LE(diff, v.cluster) << *u.free_bytes << " vs " << v.free_bytes;
    EXPECT_LT(*u.free_bytes, fs::file_size(v.image) - 1'400'000);  // the files take room
  }

  // A volume cut short: what cannot be read stays unknown, never a guess.
  for (const auto& v : made) {
    SCOPED_TRACE("cut " + v.image.filename().string());
    const auto cut = d / ("cut-" + v.image.filename().string());
    fs::copy_file(v.image, cut);
    fs::resize_file(cut, 768);  // the boot sector, and nothing behind it
    const VolumeUsage u = usage_of(cut, v.kind);
    EXPECT_EQ(u.free_bytes, std::nullopt);
  }
}

// The disk list reads an unmounted volume's figures again only when its
// disk shows writes (its sectors-written count): asked again unchanged, it
// answers what it read; after a write, what the volume holds now.
TEST(VolumeUsage, ReadAgainOnlyAfterTheDiskWasWritten) {
  for (const char* t : {"mkfs.fat", "mcopy"}) KD_REQUIRE_TOOL(t);
  testing::TempDir dir;
  const auto img = dir.path() / "stick.img";
  sh("truncate -s 8M " + shell_quote(img.string()) + " && mkfs.fat -F 12 -n STICK " + shell_quote(img.string()) +
     " >/dev/null");
  fs::create_directories(dir.path() / "machine");
  testing::FakeStorageTree t(dir.path() / "machine");
  testing::FakeStorageTree::Disk d;
  d.name = "sdc";
  d.dev = "8:32";
  d.device_dir = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0";
  d.size_bytes = 8 << 20;
  d.head = testing::read_file(img);
  d.block_attrs = {{"stat", "10 0 80 0 5 0 40 0 0 0 0 0 0 0 0 0 0"}};
  t.add_disk(d);
  auto storage = platform::make_storage(t.roots());
  auto free_now = [&]() -> uint64_t {
    auto disks = list_physical_disks(*storage);
    EXPECT_TRUE(disks);
    if (!disks || disks->empty() || (*disks)[0].volumes.empty()) return 0;
    fill_unmounted_volume_usage(*disks);
    EXPECT_EQ((*disks)[0].volumes[0].label, "STICK");
    return (*disks)[0].volumes[0].free_bytes;
  };
  testing::ScopedSpeedLimit fast(2048);
  const uint64_t before = free_now();
  ASSERT_GT(before, 7'000'000u);
  const auto node = t.node("sdc").string();
  testing::write_file(dir.path() / "f.bin", testing::pseudo_random_bytes(2'000'000, 3));
  sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + shell_quote(node) + " " + shell_quote((dir.path() / "f.bin").string()) + " ::/");
  EXPECT_EQ(free_now(), before);  // no write counted: the figures read before
  testing::write_file(dir.path() / "machine" / "sys" / "devices" / d.device_dir / "block" / "sdc" / "stat",
                      std::string("10 0 80 0 9 0 4040 0 0 0 0 0 0 0 0 0 0\n"));
  const uint64_t after = free_now();
  EXPECT_LT(after, before - 1'900'000);
  EXPECT_GT(after, before - 2'100'000);
}

}  // namespace
}  // namespace kd
