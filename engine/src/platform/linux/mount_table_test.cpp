/*
 * Checks mount table parsing, mount point matching and the choice of bus type from a sysfs path.
 * All input is fixed text, so the results do not depend on the disks or mounts of the machine
 * running the tests.
 */
#include "platform/linux/mount_table.h"

#include <gtest/gtest.h>

#include "platform/linux/sysfs_block.h"

namespace kd::platform::linux_storage {
namespace {

TEST(MountInfo, ParsesFieldsEscapesAndSkipsBadLines) {
  // Only the first and third lines are good. The others fail one check each: no dash, a device
  // number that is not numeric, a mount point without a leading slash, and nothing after the dash.
  const char* text =
      "25 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
      "garbage line\n"
      "30 25 0:45 /sub /mnt/my\\040disk rw,nosuid shared:9 master:2 - fuseblk /dev/loop0p1 rw,user_id=0\n"
      "31 25 x:y / /mnt/bad rw - ext4 /dev/sdz rw\n"
      "32 25 8:1 / relative rw - ext4 /dev/sda1 rw\n"
      "33 25 8:2 / /mnt/short rw -\n";
  const auto m = parse_mountinfo(text);
  // An assertion rather than an expectation, since the lines below index m[0] and m[1].
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].dev, (DeviceNumber{254, 0}));
  EXPECT_EQ(m[0].mount_point, "/");
  EXPECT_EQ(m[0].fs_type, "ext4");
  EXPECT_EQ(m[0].source, "/dev/vda");
  // "rw" appears twice because the options from before and after the dash are joined without
  // removing duplicates.
  EXPECT_EQ(m[0].options, (std::vector<std::string>{"rw", "relatime", "rw", "discard"}));
  EXPECT_EQ(m[1].dev, (DeviceNumber{0, 45}));
  // Two optional fields stand before the dash in this line, so these values also show that the
  // search for it copes with a varying count.
  EXPECT_EQ(m[1].root, "/sub");
  EXPECT_EQ(m[1].mount_point, "/mnt/my disk");
  EXPECT_EQ(m[1].fs_type, "fuseblk");
}

TEST(MountInfo, MountPointCoversWholeComponents) {
  EXPECT_TRUE(mount_point_covers("/", "/anything"));
  EXPECT_TRUE(mount_point_covers("/mnt/a", "/mnt/a"));
  EXPECT_TRUE(mount_point_covers("/mnt/a", "/mnt/a/b"));
  // The pair that a plain prefix comparison would get wrong.
  EXPECT_FALSE(mount_point_covers("/mnt/a", "/mnt/ab"));
  EXPECT_FALSE(mount_point_covers("/mnt/a", "/mnt"));
}

// The name "sda" appears under SATA, SCSI and SAS paths, so the name alone cannot settle the
// answer.
TEST(SysfsBus, FromTheDevicePath) {
  struct Case {
    const char* path;
    const char* name;
    BusType bus;
  } cases[] = {
      {"/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda", "sda", BusType::Sata},
      {"/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4/target4:0:0/4:0:0:0/block/sdb", "sdb", BusType::Usb},
      {"/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "nvme0n1", BusType::Nvme},
      {"/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "vda", BusType::Virtual},
      {"/devices/pci0000:00/0000:00:05.0/virtio2/host0/target0:0:1/0:0:1:0/block/sda", "sda", BusType::Scsi},
      {"/devices/pci0000:00/0000:00:01.0/host0/port-0:0/end_device-0:0/target0:0:0/0:0:0:0/block/sda", "sda", BusType::Sas},
      {"/devices/platform/host5/session1/target5:0:0/5:0:0:0/block/sdc", "sdc", BusType::Iscsi},
      {"/devices/platform/fe320000.mmc/mmc_host/mmc1/mmc1:0001/block/mmcblk1", "mmcblk1", BusType::Sd},
      {"/devices/virtual/block/loop3", "loop3", BusType::FileBackedVirtual},
      {"/devices/vbd-51712/block/xvda", "xvda", BusType::Virtual},
      {"/devices/somewhere/block/xyz0", "xyz0", BusType::Unknown},
  };
  for (const auto& c : cases) {
    // Adds the path to a failure message, which would otherwise not tell which row failed.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(bus_from_sysfs_path(c.path, c.name, std::nullopt), c.bus);
  }
  // The table passes no type text and expects Sd for mmcblk1; here the text "MMC" turns a similar
  // path into Mmc.
  EXPECT_EQ(bus_from_sysfs_path("/devices/x/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "mmcblk0", "MMC"), BusType::Mmc);
}

}  // namespace
}  // namespace kd::platform::linux_storage
