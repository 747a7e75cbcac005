/*
 * Builds one fake machine inside a temporary folder and opens a storage on it. The first call of
 * get() runs the constructor, and later calls hand out the same object. The constructor adds each
 * disk before the partitions that name it, then the loop, virtual and mapped devices, then the
 * mounts, which refer to devices by number or by source path. The storage is made from the tree's
 * roots once the tree is filled, and is wrapped so that tests can set some of its answers.
 */
#include "testing/sample_machine.h"

#include "testing/boot_sectors.h"

namespace kd::testing {

SampleMachine& SampleMachine::get() {
  // A local static is set up once even if several threads arrive together. Since all callers share
  // the object, an answer that one test sets in storage stays set for later tests in the same
  // process.
  static SampleMachine* m = new SampleMachine();  // lives for the whole test run
  return *m;
}

SampleMachine::SampleMachine() {
  tree = std::make_unique<FakeStorageTree>(dir.path());
  FakeStorageTree& t = *tree;
  const std::string R = dir.path().string();
  constexpr uint64_t MiB = 1 << 20;

  FatLayout fat32;
  fat32.bits = 32;
  // In sectors of 512 bytes, 32768 make 16 MiB, the size of sda2 below. The FAT16 count of 16384
  // makes 8 MiB in the same way, the size of sdb.
  fat32.total32 = 32768;
  fat32.label = "DATA";
  FatLayout fat16;
  fat16.total16 = 16384;
  fat16.label = "STICK";
  fat16.serial = 0x00C0FFEE;

  FakeStorageTree::Disk sda;
  sda.name = "sda";
  sda.dev = "8:0";
  sda.device_dir = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
  sda.size_bytes = 64 * MiB;
  // The page text starts with a zero byte, so its length must be given: 4 leading bytes and 8 of
  // serial make 12. Without it the string would end before its first byte.
  sda.device_attrs = {{"vendor", "ATA     "}, {"model", "ST1000DM003-1CH1"}, {"rev", "CC45"},
                      {"vpd_pg80", std::string("\x00\x80\x00\x08Z1D2X3Y4", 12)}};
  sda.block_attrs = {{"queue/rotational", "1"}, {"queue/physical_block_size", "4096"}};
  t.add_disk(sda);
  // 16 MiB hold 32768 sectors, and the count here is one less because NTFS leaves its backup boot
  // sector, the partition's last sector, out of the total.
  t.add_partition("sda", "sda1", 1, 1 * MiB, 16 * MiB, "8:1", ntfs_boot_sector(512, 8, 32767));
  t.add_partition("sda", "sda2", 2, 17 * MiB, 16 * MiB, "8:2", fat_boot_sector(fat32));
  t.add_partition("sda", "sda3", 3, 40 * MiB, 1024, "8:3");  // an extended partition's stub

  FakeStorageTree::Disk nvme;
  nvme.name = "nvme0n1";
  nvme.dev = "259:0";
  nvme.device_dir = "pci0000:00/0000:00:04.0/nvme/nvme0";
  nvme.size_bytes = 128 * MiB;
  nvme.device_attrs = {{"model", "Samsung SSD 970 EVO 1TB"}, {"serial", "  S4EWNX0N123456  "},
                       {"firmware_rev", "2B2QEXE7"}};
  nvme.block_attrs = {{"queue/discard_max_bytes", "2199023255040"}};
  t.add_disk(nvme);
  t.add_partition("nvme0n1", "nvme0n1p1", 1, 1 * MiB, 64 * MiB, "259:1", ext4_head("rootfs"));
  // The sector size is given as a power of two: 1 << 9 is 512, and 65536 such sectors make the 32
  // MiB of this partition.
  t.add_partition("nvme0n1", "nvme0n1p2", 2, 65 * MiB, 32 * MiB, "259:2", exfat_boot_sector(9, 65536));

  FakeStorageTree::Disk sdb;
  sdb.name = "sdb";
  sdb.dev = "8:16";
  sdb.device_dir = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0";
  sdb.size_bytes = 8 * MiB;
  sdb.device_attrs = {{"vendor", "SanDisk "}, {"model", "Cruzer Blade"}, {"rev", "1.00"}};
  sdb.block_attrs = {{"removable", "1"}, {"queue/rotational", "1"}};
  sdb.head = fat_boot_sector(fat16);
  t.add_disk(sdb);

  FakeStorageTree::Disk vda;
  vda.name = "vda";
  vda.dev = "254:0";
  vda.device_dir = "pci0000:00/0000:00:02.0/virtio1";
  vda.size_bytes = 32 * MiB;
  vda.device_attrs = {{"vendor", "0x1af4"}, {"device", "0x0002"}};
  vda.block_attrs = {{"serial", "VIRT-123"}, {"queue/rotational", "1"}};
  t.add_disk(vda);

  std::filesystem::create_directories(dir.path() / "images");
  write_file(dir.path() / "images" / "disk.img", std::string(4096, '\0'));
  t.add_loop("loop0", "7:0", 16 * MiB, dir.path() / "images" / "disk.img");
  t.add_partition("loop0", "loop0p1", 1, 1 * MiB, 8 * MiB, "259:8", exfat_boot_sector(9, 16384));
  t.add_virtual("loop1", "7:1", 0);
  t.add_virtual("zram0", "252:0", 64 * MiB);
  t.add_mapped("dm-0", "253:0", 16 * MiB, {"sda1"});

  t.add_mount("259:1", "/", "ext4", "/dev/nvme0n1p1", "rw,relatime,discard");
  t.add_mount("0:21", "/proc", "proc", "proc");
  t.add_mount("8:2", R + "/mnt/data", "vfat", "/dev/sda2");
  t.add_mount("8:2", R + "/bind", "vfat", "/dev/sda2", "rw,relatime", "/sub");
  t.add_mount("253:0", R + "/mnt/crypt", "ext4", "/dev/mapper/crypt");
  // The number 0:40 belongs to no device of the tree, so only the source path ties this mount to
  // sdb. The image mount below is tied to loop0's backing file in the same way.
  t.add_mount("0:40", R + "/mnt/stick", "fuseblk", node("sdb"));
  t.add_mount("0:41", R + "/mnt/image", "fuseblk", (dir.path() / "images" / "disk.img").string());
  t.add_mount("0:42", R + "/mnt/ram", "tmpfs", "tmpfs");
  t.add_mount("0:43", R + "/mnt/overlay", "overlay", "overlay");
  t.add_mount("0:44", R + "/mnt/remote", "fuse.mystery", "somewhere:/x");
  t.add_mount("8:99", R + "/mnt/unknown-device", "ext4", "/dev/sdz1");

  storage = std::make_unique<StubbedStorage>(platform::make_storage(t.roots()));
  // The key must equal the mount point given above letter for letter, as the stub looks it up
  // unchanged and answers nothing for other folders.
  storage->labels[R + "/mnt/stick"] = "Holiday 2024";
}

}  // namespace kd::testing
