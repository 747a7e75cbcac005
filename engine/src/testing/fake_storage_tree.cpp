/*
 * Lays out a fake sysfs, device folder and mount table as ordinary files under one root. The
 * methods that add a block device create its sysfs folder, record it in dirs_ and, except for
 * add_virtual, make an image file as its node. Partitions and mapped devices look up the devices
 * below them in dirs_, so those must be added first. add_mount extends a table kept in memory and
 * writes it out whole each time.
 */
#include "testing/fake_storage_tree.h"

#include <fstream>

#include "testing/test_support.h"

namespace kd::testing {
namespace fs = std::filesystem;

FakeStorageTree::FakeStorageTree(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_ / "sys" / "block");
  fs::create_directories(root_ / "sys" / "devices" / "virtual" / "block");
  fs::create_directories(root_ / "dev");
  write(root_ / "mountinfo", "");
}

platform::SystemRoots FakeStorageTree::roots() const {
  return {root_ / "sys", root_ / "dev", root_ / "mountinfo", root_ / "udev-data"};
}

void FakeStorageTree::write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  write_file(p, text);
}

void FakeStorageTree::write_node(const std::string& name, const std::vector<uint8_t>& head,
                                 uint64_t size) {
  // A sparse image file of the device's size holding its first bytes.
  const fs::path p = node(name);
  write_file(p, head);
  // The added part reads as zeros. The larger size wins, so a 4096-byte head with size 0 still
  // gives a 4096-byte node.
  fs::resize_file(p, std::max<uint64_t>(size, head.size()));
}

// Throws std::out_of_range for a name that has not been added.
fs::path FakeStorageTree::block_dir(const std::string& name) const { return dirs_.at(name); }

// sysfs counts sizes and starts in 512-byte units whatever the logical block size: 1 MiB becomes
// 2048, and a remainder below 512 bytes is dropped.
static std::string sectors(uint64_t bytes) { return std::to_string(bytes / 512) + "\n"; }

void FakeStorageTree::add_disk(const Disk& d) {
  const fs::path hw = root_ / "sys" / "devices" / d.device_dir;
  const fs::path dir = hw / "block" / d.name;
  fs::create_directories(dir / "queue");
  for (const auto& [k, v] : d.device_attrs) write(hw / k, v + "\n");
  write(dir / "dev", d.dev + "\n");
  write(dir / "size", sectors(d.size_bytes));
  const std::map<std::string, std::string> defaults = {
      {"removable", "0"}, {"queue/rotational", "0"}, {"queue/logical_block_size", "512"},
      {"queue/physical_block_size", "512"}, {"queue/discard_max_bytes", "0"}};
  // Defaults are written first, so a block_attrs entry for the same file is written after them.
  for (const auto& [k, v] : defaults) write(dir / k, v + "\n");
  for (const auto& [k, v] : d.block_attrs) write(dir / k, v + "\n");
  // Link targets are relative to the folder holding the link, as in sysfs: device inside
  // hw/block/sda points to ../.., which is hw. Adding the same disk twice throws here, because the
  // link already exists.
  fs::create_directory_symlink(fs::relative(hw, dir), dir / "device");
  fs::create_directory_symlink(fs::relative(dir, root_ / "sys" / "block"), root_ / "sys" / "block" / d.name);
  dirs_[d.name] = dir;
  write_node(d.name, d.head, d.size_bytes);
}

void FakeStorageTree::add_partition(const std::string& disk, const std::string& name,
                                    uint32_t number, uint64_t start_bytes, uint64_t size_bytes,
                                    const std::string& dev, const std::vector<uint8_t>& head) {
  // A partition's folder sits inside its disk's folder and gets no link in sys/block, which lists
  // whole devices. Its node is a file of its own, so its bytes do not show up in the disk's node.
  const fs::path dir = block_dir(disk) / name;
  fs::create_directories(dir);
  write(dir / "dev", dev + "\n");
  write(dir / "size", sectors(size_bytes));
  write(dir / "start", sectors(start_bytes));
  write(dir / "partition", std::to_string(number) + "\n");
  dirs_[name] = dir;
  write_node(name, head, size_bytes);
}

void FakeStorageTree::add_loop(const std::string& name, const std::string& dev, uint64_t size_bytes,
                               const fs::path& backing_file, const std::vector<uint8_t>& head) {
  const fs::path dir = root_ / "sys" / "devices" / "virtual" / "block" / name;
  fs::create_directories(dir / "queue");
  fs::create_directories(dir / "loop");
  write(dir / "dev", dev + "\n");
  write(dir / "size", sectors(size_bytes));
  write(dir / "removable", "0\n");
  write(dir / "queue" / "rotational", "0\n");
  write(dir / "queue" / "logical_block_size", "512\n");
  write(dir / "queue" / "physical_block_size", "512\n");
  write(dir / "queue" / "discard_max_bytes", "4294966784\n");
  // Just the path is recorded; the node's content comes from head, not from the backing file.
  write(dir / "loop" / "backing_file", backing_file.string() + "\n");
  write(dir / "loop" / "offset", "0\n");
  fs::create_directory_symlink(fs::relative(dir, root_ / "sys" / "block"), root_ / "sys" / "block" / name);
  dirs_[name] = dir;
  write_node(name, head, size_bytes);
}

void FakeStorageTree::add_mapped(const std::string& name, const std::string& dev,
                                 uint64_t size_bytes, const std::vector<std::string>& slaves) {
  const fs::path dir = root_ / "sys" / "devices" / "virtual" / "block" / name;
  fs::create_directories(dir / "slaves");
  write(dir / "dev", dev + "\n");
  write(dir / "size", sectors(size_bytes));
  for (const auto& s : slaves) {
    fs::create_directory_symlink(fs::relative(block_dir(s), dir / "slaves"), dir / "slaves" / s);
  }
  fs::create_directory_symlink(fs::relative(dir, root_ / "sys" / "block"), root_ / "sys" / "block" / name);
  dirs_[name] = dir;
  write_node(name, {}, size_bytes);
}

void FakeStorageTree::add_virtual(const std::string& name, const std::string& dev,
                                  uint64_t size_bytes) {
  const fs::path dir = root_ / "sys" / "devices" / "virtual" / "block" / name;
  fs::create_directories(dir);
  write(dir / "dev", dev + "\n");
  write(dir / "size", sectors(size_bytes));
  fs::create_directory_symlink(fs::relative(dir, root_ / "sys" / "block"), root_ / "sys" / "block" / name);
  dirs_[name] = dir;
}

void FakeStorageTree::add_mount(const std::string& dev, const std::string& mount_point,
                                const std::string& fs_type, const std::string& source,
                                const std::string& options, const std::string& fs_root) {
  const std::string mp = mount_point;
  // rfind at position 0 tests for a prefix, so a mount point outside root is listed but not
  // created on the real system.
  if (mp.rfind(root_.string(), 0) == 0) fs::create_directories(mp);
  std::string escaped;
  for (char c : mp) {
    if (c == ' ') {
      escaped += "\\040";
    } else {
      escaped += c;
    }
  }
  const int id = next_mount_id_++;
  // The id serves as mount id and peer group. The first mount could read: 20 1 8:1 / /mnt/data
  // rw,relatime shared:20 - ext4 /dev/sda1 rw. Fields are split at spaces, which is why the path
  // was escaped above.
  mountinfo_ += std::to_string(id) + " 1 " + dev + " " + fs_root + " " + escaped + " " + options +
                " shared:" + std::to_string(id) + " - " + fs_type + " " + source + " rw\n";
  write(root_ / "mountinfo", mountinfo_);
}

}  // namespace kd::testing
