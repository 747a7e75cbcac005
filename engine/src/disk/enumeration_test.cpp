#include "disk/enumeration.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/loop_device.h"
#include "testing/sample_machine.h"

namespace kd {
namespace {

using testing::SampleMachine;
constexpr uint64_t MiB = 1 << 20;

const std::vector<DiskInfo>& disks() {
  static const std::vector<DiskInfo> d = [] {
    auto r = list_physical_disks(*SampleMachine::get().storage);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<DiskInfo>{};
  }();
  return d;
}

TEST(ListPhysicalDisks, DisksInStableOrderWithIdentity) {
  const auto& m = SampleMachine::get();
  struct Row {
    std::string node;
    std::string model;
    BusType bus;
    MediaType media;
    std::optional<std::string> serial, firmware;
    uint64_t size;
    std::optional<uint32_t> physical;
    bool system;
    size_t volumes;
  };
  // Hardware disks by name, then loop devices; an unused loop and zram are no disks.
  const Row rows[] = {
      {m.node("sda"), "ATA ST1000DM003-1CH1", BusType::Sata, MediaType::Hdd, "Z1D2X3Y4", "CC45",
       64 * MiB, 4096, false, 2},
      {m.node("sdb"), "SanDisk Cruzer Blade", BusType::Usb, MediaType::Removable, {}, "1.00",
       8 * MiB, 512, false, 1},
      {m.node("vda"), "Virtual disk", BusType::Virtual, MediaType::Hdd, "VIRT-123", {}, 32 * MiB,
       512, false, 0},
      {m.node("nvme0n1"), "Samsung SSD 970 EVO 1TB", BusType::Nvme, MediaType::Ssd,
       "S4EWNX0N123456", "2B2QEXE7", 128 * MiB, 512, true, 2},
      // A loop device is named by its file, and is as solid-state as the
      // disk holding that file (the root file system's, on the NVMe disk).
      {m.node("loop0"), "disk.img", BusType::FileBackedVirtual, MediaType::Ssd, {}, {},
       16 * MiB, 512, false, 1},
  };
  ASSERT_EQ(disks().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& d = disks()[i];
    const auto& r = rows[i];
    SCOPED_TRACE(r.node);
    EXPECT_EQ(d.device_path, r.node);
    EXPECT_EQ(d.index, i);
    EXPECT_EQ(d.model, r.model);
    EXPECT_EQ(d.bus, r.bus);
    EXPECT_EQ(d.media_type, r.media);
    EXPECT_EQ(d.serial, r.serial);
    EXPECT_EQ(d.firmware, r.firmware);
    EXPECT_EQ(d.size_bytes, r.size);
    EXPECT_EQ(d.logical_sector_size, 512u);
    EXPECT_EQ(d.physical_sector_size, r.physical);
    EXPECT_EQ(d.is_system_disk, r.system);
    EXPECT_EQ(d.volumes.size(), r.volumes);
  }
}

TEST(ListPhysicalDisks, VolumesOfEachDisk) {
  const auto& m = SampleMachine::get();
  struct Row {
    size_t disk;
    std::string node;
    std::optional<std::string> mount;
    FileSystemKind fs;
    std::string label;
    uint64_t size, free;
    bool in_use;
    std::optional<bool> trim;
    std::optional<std::string> serial;
    std::optional<uint32_t> cluster;
    uint64_t device_size;
  };
  const Row rows[] = {
      // Not mounted: the device size; no discard support: TRIM off.
      {0, m.node("sda1"), {}, FileSystemKind::Ntfs, "Local Disk", 16 * MiB, 0, false, false,
       "5566-7788", 4096, 16 * MiB},
      // Mounted twice (a bind mount): the first mount point; space from the mount.
      {0, m.node("sda2"), m.path("mnt/data"), FileSystemKind::Fat32, "DATA", 1'000'000, 250'000,
       false, false, "1A2B-3C4D", 2048, 16 * MiB},
      // A stick without a partition table: the disk itself is the volume; the
      // label the mounted file system reports wins over the boot sector's.
      {1, m.node("sdb"), m.path("mnt/stick"), FileSystemKind::Fat16, "Holiday 2024", 1'000'000, 250'000,
       false, false, "00C0-FFEE", 2048, 8 * MiB},
      // The root file system, mounted with discard on a disk that supports it.
      {3, m.node("nvme0n1p1"), "/", FileSystemKind::Ext4, "rootfs", 1'000'000, 250'000, true,
       true, {}, 4096, 64 * MiB},
      // Discard supported but the volume is not mounted: unknown.
      {3, m.node("nvme0n1p2"), {}, FileSystemKind::ExFat, "Local Disk", 32 * MiB, 0, false, {},
       "CAFE-F00D", 4096, 32 * MiB},
      {4, m.node("loop0p1"), {}, FileSystemKind::ExFat, "Local Disk", 8 * MiB, 0, false, {},
       "CAFE-F00D", 4096, 8 * MiB},
  };
  std::map<size_t, size_t> next;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.node);
    ASSERT_LT(r.disk, disks().size());
    const auto& vols = disks()[r.disk].volumes;
    const size_t i = next[r.disk]++;
    ASSERT_LT(i, vols.size());
    const auto& v = vols[i];
    EXPECT_EQ(v.volume_path, r.node);
    EXPECT_EQ(v.drive_letter, r.mount);
    EXPECT_EQ(v.filesystem, r.fs);
    EXPECT_EQ(v.label, r.label);
    EXPECT_EQ(v.size_bytes, r.size);
    EXPECT_EQ(v.free_bytes, r.free);
    EXPECT_EQ(v.is_in_use, r.in_use);
    EXPECT_EQ(v.trim_enabled, r.trim);
    EXPECT_EQ(v.disk_index, r.disk);
    EXPECT_EQ(v.serial_number, r.serial);
    EXPECT_EQ(v.cluster_size, r.cluster);
    EXPECT_EQ(v.device_size_bytes, r.device_size);
  }
}

const DiskInfo* disk_at(const std::vector<DiskInfo>& disks, const std::string& node) {
  for (const auto& d : disks) {
    if (d.device_path == node) return &d;
  }
  return nullptr;
}

// Far more loop devices than the old cap of 16: every one with a backing
// file is listed after the hardware disk, by number, except the one showing
// a squashfs image; a loop device keeps its index when another is attached.
TEST(ListPhysicalDisks, EveryLoopDeviceButSquashfsImages) {
  testing::TempDir dir;
  testing::FakeStorageTree t(dir.path());
  const std::string R = dir.path().string();
  testing::FakeStorageTree::Disk sda;
  sda.name = "sda";
  sda.dev = "8:0";
  sda.device_dir = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
  sda.size_bytes = 8 * MiB;
  sda.device_attrs = {{"vendor", "ATA"}, {"model", "WDC WD10EZEX"}};
  sda.block_attrs = {{"queue/rotational", "1"}};
  t.add_disk(sda);
  t.add_partition("sda", "sda1", 1, 1 * MiB, 6 * MiB, "8:1");
  t.add_virtual("zram0", "252:0", 8 * MiB);
  // Images on the spinning disk, one on a memory file system.
  t.add_mount("8:1", R + "/images", "ext4", "/dev/sda1");
  t.add_mount("0:50", R + "/ram", "tmpfs", "tmpfs");
  std::vector<uint8_t> squashfs = {'h', 's', 'q', 's', 4, 0, 0, 0};
  squashfs.resize(4096);
  for (int n = 23; n >= 0; --n) {  // sysfs lists them in no particular order
    const std::string name = "loop" + std::to_string(n);
    const auto file = (n == 23 ? dir.path() / "ram" : dir.path() / "images") / ("card" + std::to_string(n) + ".img");
    t.add_loop(name, "7:" + std::to_string(n), 1 * MiB, file, n == 5 ? squashfs : std::vector<uint8_t>{});
  }
  auto storage = platform::make_storage(t.roots());
  auto first = list_physical_disks(*storage);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 24u);  // sda and 23 loop devices
  EXPECT_EQ((*first)[0].device_path, t.node("sda").string());
  EXPECT_EQ((*first)[0].index, 0u);
  EXPECT_EQ((*first)[0].model, "ATA WDC WD10EZEX");
  EXPECT_EQ((*first)[0].media_type, MediaType::Hdd);
  EXPECT_EQ(disk_at(*first, t.node("loop5").string()), nullptr);
  uint32_t last_loop = 0;
  for (size_t i = 1; i < first->size(); ++i) {
    const auto& d = (*first)[i];
    SCOPED_TRACE(d.device_path);
    const uint32_t n = static_cast<uint32_t>(std::stoul(d.device_path.substr(d.device_path.rfind("loop") + 4)));
    if (i > 1) {
      EXPECT_GT(n, last_loop);
    }
    last_loop = n;
    EXPECT_EQ(d.index, 1 + n);
    EXPECT_EQ(d.model, "card" + std::to_string(n) + ".img");
    EXPECT_EQ(d.bus, BusType::FileBackedVirtual);
    // The medium of the disk holding the file; a file in memory: unknown.
    EXPECT_EQ(d.media_type, n == 23 ? MediaType::Unknown : MediaType::Hdd);
  }

  t.add_loop("loop24", "7:24", 1 * MiB, dir.path() / "images" / "late.img");
  auto second = list_physical_disks(*storage);
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_EQ(second->size(), first->size() + 1);
  for (const auto& d : *first) {
    const DiskInfo* again = disk_at(*second, d.device_path);
    ASSERT_NE(again, nullptr) << d.device_path;
    EXPECT_EQ(again->index, d.index);
  }
  ASSERT_NE(disk_at(*second, t.node("loop24").string()), nullptr);
  EXPECT_EQ(disk_at(*second, t.node("loop24").string())->model, "late.img");
}

// The same on this machine's own loop devices (whatever else is attached).
TEST(ListPhysicalDisks, RealLoopDevicesAllListed) {
  KD_REQUIRE_ROOT();
  testing::TempDir dir;
  std::vector<std::unique_ptr<testing::LoopDevice>> loops;
  for (int n = 0; n < 24; ++n) {
    const auto img = dir.path() / ("card" + std::to_string(n) + ".img");
    std::vector<uint8_t> bytes(64 * 1024, 0);
    if (n == 7) std::memcpy(bytes.data(), "hsqs", 4);  // a squashfs image's magic
    testing::write_file(img, bytes);
    loops.push_back(std::make_unique<testing::LoopDevice>(img, false));
    ASSERT_TRUE(loops.back()->ok()) << loops.back()->error();
  }
  auto listed = list_physical_disks();
  ASSERT_TRUE(listed) << listed.error().text();
  for (int n = 0; n < 24; ++n) {
    SCOPED_TRACE(loops[n]->node());
    const DiskInfo* d = disk_at(*listed, loops[n]->node());
    if (n == 7) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->model, "card" + std::to_string(n) + ".img");
    EXPECT_EQ(d->bus, BusType::FileBackedVirtual);
    EXPECT_EQ(d->size_bytes, 64u * 1024);
  }
  // One more attached while they are listed: all of them stay, in place.
  const auto late = dir.path() / "late.img";
  testing::write_file(late, std::vector<uint8_t>(64 * 1024, 0));
  testing::LoopDevice extra(late, false);
  ASSERT_TRUE(extra.ok()) << extra.error();
  auto again = list_physical_disks();
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_NE(disk_at(*again, extra.node()), nullptr);
  for (int n = 0; n < 24; ++n) {
    if (n == 7) continue;
    const DiskInfo* before = disk_at(*listed, loops[n]->node());
    const DiskInfo* after = disk_at(*again, loops[n]->node());
    ASSERT_NE(after, nullptr) << loops[n]->node();
    EXPECT_EQ(after->index, before->index) << loops[n]->node();
  }
}

TEST(ListPhysicalDisks, NoDiskIsAnError) {
  testing::TempDir dir;
  testing::FakeStorageTree t(dir.path());
  t.add_virtual("zram0", "252:0", 1 << 20);
  auto storage = platform::make_storage(t.roots());
  auto r = list_physical_disks(*storage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "platform error: no physical disks found; app may need Administrator privileges");
}

TEST(DiskInfoJson, KeysInOrderAndNulls) {
  DiskInfo d;
  d.device_path = "/dev/sdc";
  d.index = 2;
  d.model = "X";
  d.size_bytes = 1024;
  d.bus = BusType::Usb;
  VolumeInfo v;
  v.volume_path = "/dev/sdc1";
  v.label = "Local Disk";
  v.filesystem = FileSystemKind::ExFat;
  v.disk_index = 2;
  d.volumes.push_back(v);
  EXPECT_EQ(serialize_disk_info(d),
            R"({"device_path":"/dev/sdc","index":2,"model":"X","size_bytes":1024,)"
            R"("media_type":"Unknown","is_system_disk":false,"volumes":[{"volume_path":"/dev/sdc1",)"
            R"("drive_letter":null,"label":"Local Disk","filesystem":"ExFat","size_bytes":0,)"
            R"("free_bytes":0,"is_in_use":false,"trim_enabled":null,"disk_index":2,)"
            R"("serial_number":null,"cluster_size":null,"boot_sector_backup":false}],"serial":null,"firmware":null,)"
            R"("bus":"Usb","logical_sector_size":null,"physical_sector_size":null})");
}

TEST(DiskInfoText, SerialAndModelForms) {
  EXPECT_EQ(format_volume_serial(0x1A2B3C4D), "1A2B-3C4D");
  EXPECT_EQ(format_volume_serial(1), "0000-0001");
  EXPECT_EQ(format_volume_serial(0), std::nullopt);
  EXPECT_EQ(disk_model_text("ATA", "ST1000DM003"), "ATA ST1000DM003");
  EXPECT_EQ(disk_model_text({}, "X"), "X");
  EXPECT_EQ(disk_model_text({}, {}), "Unknown Disk");
}

}  // namespace
}  // namespace kd
