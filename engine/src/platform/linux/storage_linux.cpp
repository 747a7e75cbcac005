// Storage on Linux: sysfs for the disks, the mount table for mounts, statvfs
// for space, and the devices' own ioctls for health.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "common/utf.h"
#include "platform/file_io.h"
#include "platform/linux/health_linux.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/sysfs_block.h"
#include "platform/storage.h"

namespace kd::platform {

bool mediums_overlap(const Medium& a, const Medium& b) {
  for (const auto& x : a.extents) {
    for (const auto& y : b.extents) {
      if (x.root == y.root && x.begin < y.end && y.begin < x.end) return true;
    }
  }
  return false;
}

struct StorageReading::Held {
  const void* storage = nullptr;  // the first storage asked in the scope
  std::shared_ptr<const linux_storage::BlockTree> tree;
  std::shared_ptr<const std::vector<linux_storage::MountEntry>> mounts;
};

namespace {
thread_local StorageReading* current_reading = nullptr;
}  // namespace

StorageReading::StorageReading() : held_(std::make_unique<Held>()), outer_(current_reading) {
  current_reading = this;
}
StorageReading::~StorageReading() { current_reading = outer_; }
StorageReading* StorageReading::current() { return current_reading; }

namespace {
namespace fs = std::filesystem;
using namespace linux_storage;

constexpr int kMaxDepth = 8;  // mapped devices stacked deeper than this are not followed
constexpr uint64_t kWholeFile = UINT64_MAX;

// File systems whose files live on no block device of this machine: memory,
// kernel views and network shares.  A destination there is on no disk.
const std::set<std::string>& diskless_fs_types() {
  static const std::set<std::string> k = {
      "tmpfs", "ramfs", "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "mqueue",
      "hugetlbfs", "debugfs", "tracefs", "securityfs", "pstore", "bpf", "configfs", "fusectl",
      "efivarfs", "binfmt_misc", "autofs", "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p",
      "virtiofs", "fuse.sshfs", "fuse.rclone", "ceph", "glusterfs", "afs"};
  return k;
}

std::optional<std::string> clean_text(std::optional<std::string> t) {
  if (!t) return std::nullopt;
  std::string s = sanitize_utf8(*t);
  const auto not_space = [](unsigned char c) { return !std::isspace(c) && c != '\0'; };
  auto b = std::find_if(s.begin(), s.end(), not_space);
  auto e = std::find_if(s.rbegin(), s.rend(), not_space).base();
  if (b >= e) return std::nullopt;
  return std::string(b, e);
}

std::string read_small_file(const fs::path& p, size_t cap) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return {};
  // Read in pieces: the cap is a bound, not a size to allocate (and clear)
  // for a file of a few hundred bytes.
  std::string s;
  char piece[16384];
  while (s.size() < cap && f) {
    f.read(piece, static_cast<std::streamsize>(std::min(sizeof piece, cap - s.size())));
    s.append(piece, static_cast<size_t>(f.gcount()));
  }
  return s;
}

// The serial number in a SCSI unit serial number page (VPD 0x80).
std::optional<std::string> vpd80_serial(const fs::path& p) {
  const std::string page = read_small_file(p, 512);
  if (page.size() < 4 || static_cast<uint8_t>(page[1]) != 0x80) return std::nullopt;
  const size_t len = std::min<size_t>(static_cast<uint8_t>(page[3]), page.size() - 4);
  return clean_text(page.substr(4, len));
}

// The number of a loop device's name ("loop12" is 12).
std::optional<uint32_t> loop_number(const std::string& name) {
  if (name.rfind("loop", 0) != 0 || name.size() == 4) return std::nullopt;
  uint32_t n = 0;
  const char* b = name.data() + 4;
  const char* e = name.data() + name.size();
  auto r = std::from_chars(b, e, n);
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return n;
}

// Whether a file (or device node) begins with the squashfs magic "hsqs".
bool starts_with_squashfs(const fs::path& p, uint64_t offset) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  f.seekg(static_cast<std::streamoff>(offset));
  char magic[4] = {};
  f.read(magic, 4);
  return f.gcount() == 4 && std::string_view(magic, 4) == "hsqs";
}

std::string file_root(const struct stat& st) {
  return "file:" + std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(st.st_ino));
}

// udev's record of a device ("b8:17"): its E:ID_FS_* lines.
std::optional<UdevFsFacts> udev_fs_facts(const fs::path& udev_data, const BlockNode& n) {
  if (!n.has_dev || udev_data.empty()) return std::nullopt;
  const std::string text =
      read_small_file(udev_data / ("b" + std::to_string(n.dev.major) + ":" + std::to_string(n.dev.minor)), 64u << 10);
  UdevFsFacts f;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      if (line.size() > key.size() && line.compare(0, key.size(), key) == 0) return line.substr(key.size());
      return std::nullopt;
    };
    if (auto v = value("E:ID_FS_TYPE=")) f.type = *v;
    if (auto v = value("E:ID_FS_VERSION=")) f.version = *v;
    if (auto v = value("E:ID_FS_LABEL=")) f.label = sanitize_utf8(*v);
  }
  if (f.type.empty()) return std::nullopt;
  return f;
}

class LinuxStorage final : public Storage {
 public:
  explicit LinuxStorage(SystemRoots roots) : roots_(std::move(roots)) {}

  std::vector<DiskFacts> disks() override {
    const auto held_tree = load_tree();
    const BlockTree& tree = *held_tree;
    const auto held_mounts = load_mounts();
    const std::vector<MountEntry>& mounts = *held_mounts;
    std::vector<const BlockNode*> chosen;
    for (const auto& [name, n] : tree.nodes()) {
      if (n.is_partition || n.size_bytes == 0 || n.hidden) continue;
      const bool loop = name.rfind("loop", 0) == 0;
      if (loop ? !n.loop_backing_file : !n.has_device_link) continue;
      if (loop && is_squashfs_loop(n)) continue;
      chosen.push_back(&n);
    }
    // Hardware disks by name (sda before sdb before sdaa), then loop devices
    // by number, so a device keeps its place while others come and go.
    std::sort(chosen.begin(), chosen.end(), [](const BlockNode* a, const BlockNode* b) {
      const auto na = loop_number(a->name), nb = loop_number(b->name);
      if (na.has_value() != nb.has_value()) return nb.has_value();
      if (na && nb && *na != *nb) return *na < *nb;
      if (a->name.size() != b->name.size()) return a->name.size() < b->name.size();
      return a->name < b->name;
    });

    std::vector<DiskFacts> out;
    for (const BlockNode* n : chosen) out.push_back(disk_facts(tree, *n, mounts));
    return out;
  }

  std::optional<SpaceFacts> space(const std::string& mount_point) override {
    struct statvfs sv {};
    if (::statvfs(mount_point.c_str(), &sv) != 0) return std::nullopt;
    SpaceFacts s;
    if (__builtin_mul_overflow(uint64_t{sv.f_blocks}, uint64_t{sv.f_frsize}, &s.total_bytes)) {
      s.total_bytes = UINT64_MAX;
    }
    if (__builtin_mul_overflow(uint64_t{sv.f_bavail}, uint64_t{sv.f_frsize}, &s.free_bytes)) {
      s.free_bytes = UINT64_MAX;
    }
    return s;
  }

  std::optional<std::string> mounted_label(const std::string& mount_point) override {
    const UniqueFd fd(open_retry(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    char label[FSLABEL_MAX + 1] = {};
    if (::ioctl(fd.get(), FS_IOC_GETFSLABEL, label) != 0) return std::nullopt;
    label[FSLABEL_MAX] = '\0';
    return clean_text(std::string(label));
  }

  Medium medium_of_device(const std::string& node) override {
    const auto held_tree = load_tree();
    const BlockTree& tree = *held_tree;
    const auto name = node_name(tree, node);
    if (!name) return {};
    return extents_of(tree, *name, 0);
  }

  Medium medium_of_folder(const std::string& path) override {
    if (path.empty()) return {};
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec) return {};
    p = p.lexically_normal();
    // The nearest folder that exists: a destination may not exist yet.
    for (int i = 0; i < 4096 && !fs::exists(p, ec); ++i) {
      if (ec) return {};
      if (!p.has_relative_path()) break;
      p = p.parent_path();
    }
    if (ec || !fs::exists(p, ec)) return {};
    const fs::path canon = fs::canonical(p, ec);
    if (ec) return {};
    const std::string cs = canon.string();

    const auto held_mounts = load_mounts();
    const std::vector<MountEntry>& mounts = *held_mounts;
    const MountEntry* best = nullptr;
    for (const auto& m : mounts) {
      if (!mount_point_covers(m.mount_point, cs)) continue;
      // The longest mount point wins; of equal ones the later (it covers the earlier).
      if (!best || m.mount_point.size() >= best->mount_point.size()) best = &m;
    }
    if (!best) return {};

    const auto held_tree = load_tree();
    const BlockTree& tree = *held_tree;
    if (auto name = mount_device(tree, *best)) return extents_of(tree, *name, 0);
    if (best->dev.major != 0) return {};  // a block device sysfs does not know
    if (diskless_fs_types().count(best->fs_type)) return Medium{true, {}};
    // A FUSE file system over an image file writes into that file.
    struct stat st {};
    if (!best->source.empty() && best->source[0] == '/' && ::stat(best->source.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      return Medium{true, {{file_root(st), 0, kWholeFile}}};
    }
    return {};
  }

  bool can_read_block_devices() override {
    if (::geteuid() == 0) return true;
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &hdr, data) == 0) {
      const uint32_t eff = data[0].effective;
      if (eff & (1u << CAP_DAC_OVERRIDE)) return true;
      if (eff & (1u << CAP_DAC_READ_SEARCH)) return true;
    }
    // Without either: the disks may still be readable through their group.
    for (const auto& d : disks()) {
      if (::faccessat(AT_FDCWD, d.node.c_str(), R_OK, AT_EACCESS) == 0) return true;
    }
    return false;
  }

  Expected<AtaSmartReply, HealthFailure> ata_smart_read(const std::string& node) override {
    return linux_storage::ata_smart_read(node);
  }
  Expected<std::vector<uint8_t>, HealthFailure> nvme_health_log(const std::string& node) override {
    return linux_storage::nvme_health_log(node);
  }

 private:
  // What this thread's StorageReading holds for this storage, if one lives.
  StorageReading::Held* reading() const {
    StorageReading* r = StorageReading::current();
    if (!r) return nullptr;
    StorageReading::Held& h = r->held();
    if (!h.storage) h.storage = this;
    return h.storage == this ? &h : nullptr;
  }
  std::shared_ptr<const BlockTree> load_tree() const {
    StorageReading::Held* h = reading();
    if (h && h->tree) return h->tree;
    auto tree = std::make_shared<const BlockTree>(BlockTree::load(roots_.sysfs));
    if (h) h->tree = tree;
    return tree;
  }
  std::shared_ptr<const std::vector<MountEntry>> load_mounts() const {
    StorageReading::Held* h = reading();
    if (h && h->mounts) return h->mounts;
    auto mounts = std::make_shared<const std::vector<MountEntry>>(
        parse_mountinfo(read_small_file(roots_.mount_table, 16u << 20)));
    if (h) h->mounts = mounts;
    return mounts;
  }

  // The disk's counts of sectors written and discarded (fields 7 and 14 of
  // its "stat"), and for a loop device its file's modification time.
  static std::string change_stamp(const BlockNode& n) {
    const auto stat = read_sysfs_text(n.dir / "stat");
    if (!stat) return {};
    std::vector<std::string> fields;
    std::istringstream in(*stat);
    for (std::string f; in >> f && fields.size() < 17;) fields.push_back(f);
    if (fields.size() < 7) return {};
    std::string stamp = fields[6] + ":" + (fields.size() > 13 ? fields[13] : "");
    if (n.loop_backing_file) {
      struct stat st {};
      if (::stat(n.loop_backing_file->c_str(), &st) != 0) return {};
      stamp += ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
               std::to_string(static_cast<uint64_t>(st.st_ino));
    }
    return stamp;
  }

  // A loop device showing a squashfs image: its backing file is read at the
  // loop's offset when it can be, else the node.  The backing file first:
  // a seek on the node waits while another reader of the device is stuck
  // (a failing disk image, a file on a mount that does not answer), and
  // the disk list would wait with it.
  bool is_squashfs_loop(const BlockNode& n) const {
    if (n.loop_backing_file) {
      std::ifstream backing(*n.loop_backing_file, std::ios::binary);
      if (backing) return starts_with_squashfs(*n.loop_backing_file, n.loop_offset);
    }
    const fs::path node = roots_.dev / n.name;
    std::ifstream probe(node, std::ios::binary);
    return probe && starts_with_squashfs(node, 0);
  }

  // The disk (not a partition) holding a file, through the mount that
  // covers it; nothing when the file lies on no disk sysfs knows.
  const BlockNode* disk_holding(const BlockTree& tree, const std::vector<MountEntry>& mounts,
                                const fs::path& file) const {
    std::error_code ec;
    const fs::path canon = fs::weakly_canonical(file, ec);
    if (ec) return nullptr;
    const std::string cs = canon.string();
    const MountEntry* best = nullptr;
    for (const auto& m : mounts) {
      if (!mount_point_covers(m.mount_point, cs)) continue;
      if (!best || m.mount_point.size() >= best->mount_point.size()) best = &m;
    }
    if (!best) return nullptr;
    auto name = mount_device(tree, *best);
    if (!name) return nullptr;
    const BlockNode* n = tree.find(*name);
    if (n && n->is_partition) n = tree.find(n->parent);
    return n;
  }

  // The sysfs name of a device node: a node in the device folder by its
  // name, any other block device node by its device number.
  std::optional<std::string> node_name(const BlockTree& tree, const std::string& node) const {
    std::error_code ec;
    const fs::path canon = fs::canonical(node, ec);
    if (ec) return std::nullopt;
    const fs::path dev_root = fs::canonical(roots_.dev, ec);
    if (!ec && canon.parent_path() == dev_root) {
      if (tree.find(canon.filename().string())) return canon.filename().string();
    }
    struct stat st {};
    if (::stat(canon.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      const DeviceNumber d{static_cast<uint32_t>(major(st.st_rdev)), static_cast<uint32_t>(minor(st.st_rdev))};
      if (const BlockNode* n = tree.find(d)) return n->name;
    }
    return std::nullopt;
  }

  // The block device a mount's files live on, when it is one sysfs knows.
  std::optional<std::string> mount_device(const BlockTree& tree, const MountEntry& m) const {
    if (m.dev.major != 0) {
      if (const BlockNode* n = tree.find(m.dev)) return n->name;
      return std::nullopt;
    }
    if (!m.source.empty() && m.source[0] == '/') return node_name(tree, m.source);
    return std::nullopt;
  }

  // Whole-device extents of a top-level device, restricted to [a, b).
  Medium top_extents(const BlockTree& tree, const BlockNode& top, uint64_t a, uint64_t b,
                     int depth) const {
    Medium m{true, {{"blk:" + top.name, a, b}}};
    if (!top.slaves.empty()) {
      // A mapped device: its bytes lie somewhere on the devices below it.
      if (depth >= kMaxDepth) return {};
      for (const auto& s : top.slaves) {
        Medium below = extents_of(tree, s, depth + 1);
        if (!below.known) return {};
        m.extents.insert(m.extents.end(), below.extents.begin(), below.extents.end());
      }
    }
    if (top.loop_backing_file) {
      struct stat st {};
      if (::stat(top.loop_backing_file->c_str(), &st) == 0) {
        if (S_ISBLK(st.st_mode)) {
          if (depth >= kMaxDepth) return {};
          auto name = node_name(tree, top.loop_backing_file->string());
          if (!name) return {};
          Medium below = extents_of(tree, *name, depth + 1);
          if (!below.known) return {};
          m.extents.insert(m.extents.end(), below.extents.begin(), below.extents.end());
        } else {
          uint64_t fa = 0, fb = 0;
          if (__builtin_add_overflow(top.loop_offset, a, &fa)) fa = UINT64_MAX;
          if (__builtin_add_overflow(top.loop_offset, b, &fb)) fb = UINT64_MAX;
          m.extents.push_back({file_root(st), fa, fb});
        }
      }
      // A backing file that is gone can be reached only through the loop device.
    }
    return m;
  }

  Medium extents_of(const BlockTree& tree, const std::string& name, int depth) const {
    const BlockNode* n = tree.find(name);
    if (!n) return {};
    if (n->is_partition) {
      const BlockNode* top = tree.find(n->parent);
      if (!top) return {};
      uint64_t end = 0;
      if (__builtin_add_overflow(n->start_bytes, n->size_bytes, &end)) end = UINT64_MAX;
      return top_extents(tree, *top, n->start_bytes, end, depth);
    }
    return top_extents(tree, *n, 0, n->size_bytes, depth);
  }

  std::vector<MountFacts> mounts_of(const BlockTree& tree, const std::vector<MountEntry>& mounts,
                                    const std::string& name) const {
    std::vector<MountFacts> out;
    for (const auto& m : mounts) {
      auto dev = mount_device(tree, m);
      if (!dev || *dev != name) continue;
      out.push_back({m.mount_point, m.fs_type, m.source, m.options});
    }
    return out;
  }

  DiskFacts disk_facts(const BlockTree& tree, const BlockNode& n,
                       const std::vector<MountEntry>& mounts) const {
    DiskFacts d;
    d.name = n.name;
    d.node = (roots_.dev / n.name).string();
    d.size_bytes = n.size_bytes;
    const fs::path dev = n.dir / "device";
    const auto mmc_type = read_sysfs_text(dev / "type");
    d.bus = bus_from_sysfs_path(n.device_path_in_sysfs, n.name, mmc_type);
    if (d.bus == BusType::Sd || d.bus == BusType::Mmc) {
      d.product = clean_text(read_sysfs_text(dev / "name"));
      d.serial = clean_text(read_sysfs_text(dev / "serial"));
      d.firmware = clean_text(read_sysfs_text(dev / "fwrev"));
    } else if (d.bus != BusType::FileBackedVirtual) {
      auto vendor = clean_text(read_sysfs_text(dev / "vendor"));
      // Virtio reports a numeric vendor identifier, not a name.
      if (vendor && vendor->rfind("0x", 0) != 0) d.vendor = vendor;
      d.product = clean_text(read_sysfs_text(dev / "model"));
      d.firmware = clean_text(read_sysfs_text(dev / "firmware_rev"));
      if (!d.firmware) d.firmware = clean_text(read_sysfs_text(dev / "rev"));
      d.serial = clean_text(read_sysfs_text(n.dir / "serial"));
      if (!d.serial) d.serial = clean_text(read_sysfs_text(dev / "serial"));
      if (!d.serial) d.serial = vpd80_serial(dev / "vpd_pg80");
    }
    d.removable = read_sysfs_text(n.dir / "removable").value_or("0") == "1";
    if (auto r = read_sysfs_text(n.dir / "queue" / "rotational")) d.rotational = *r == "1";
    if (n.loop_backing_file) {
      d.loop_number = loop_number(n.name);
      d.backing_file = sanitize_utf8(n.loop_backing_file->string());
      // A loop device's own flags say nothing of the medium: the disk
      // holding its file does, when there is one (not a loop itself).
      d.removable = false;
      d.rotational.reset();
      const BlockNode* below = disk_holding(tree, mounts, *n.loop_backing_file);
      if (below && !below->loop_backing_file) {
        d.removable = read_sysfs_text(below->dir / "removable").value_or("0") == "1";
        if (auto r = read_sysfs_text(below->dir / "queue" / "rotational")) d.rotational = *r == "1";
      }
    }
    auto num = [&](const char* attr) -> uint64_t {
      auto t = read_sysfs_text(n.dir / "queue" / attr);
      uint64_t v = 0;
      if (!t || std::from_chars(t->data(), t->data() + t->size(), v).ec != std::errc()) return 0;
      return v;
    };
    d.logical_sector_size = static_cast<uint32_t>(std::min<uint64_t>(num("logical_block_size"), UINT32_MAX));
    d.physical_sector_size = static_cast<uint32_t>(std::min<uint64_t>(num("physical_block_size"), UINT32_MAX));
    d.supports_discard = num("discard_max_bytes") > 0;
    d.change_stamp = change_stamp(n);
    for (const BlockNode* p : tree.partitions_of(n.name)) {
      // The kernel shows an extended partition as a 1 KiB stub: not a volume.
      if (p->size_bytes <= 1024) continue;
      PartitionFacts pf;
      pf.name = p->name;
      pf.node = (roots_.dev / p->name).string();
      pf.number = p->partition_number;
      pf.start_bytes = p->start_bytes;
      pf.size_bytes = p->size_bytes;
      pf.mounts = mounts_of(tree, mounts, p->name);
      pf.udev_fs = udev_fs_facts(roots_.udev_data, *p);
      d.partitions.push_back(std::move(pf));
    }
    d.mounts = mounts_of(tree, mounts, n.name);
    d.udev_fs = udev_fs_facts(roots_.udev_data, n);
    return d;
  }

  SystemRoots roots_;
};

}  // namespace

Storage& system_storage() {
  static LinuxStorage s{SystemRoots{}};
  return s;
}

std::unique_ptr<Storage> make_storage(SystemRoots roots) {
  return std::make_unique<LinuxStorage>(std::move(roots));
}

}  // namespace kd::platform
