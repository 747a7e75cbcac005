#include "disk/enumeration.h"

#include <gtest/gtest.h>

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
      {m.node("vda"), "Unknown Disk", BusType::Virtual, MediaType::Hdd, "VIRT-123", {}, 32 * MiB,
       512, false, 0},
      {m.node("nvme0n1"), "Samsung SSD 970 EVO 1TB", BusType::Nvme, MediaType::Ssd,
       "S4EWNX0N123456", "2B2QEXE7", 128 * MiB, 512, true, 2},
      {m.node("loop0"), "Unknown Disk", BusType::FileBackedVirtual, MediaType::Ssd, {}, {},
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
            R"("serial_number":null,"cluster_size":null}],"serial":null,"firmware":null,)"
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
