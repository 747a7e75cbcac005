/*
 * Reads the block devices of a sysfs tree into a map of nodes keyed by kernel name, and answers
 * lookups from that one snapshot. The load walks the block folder, filling each disk and its
 * partition folders through small text and number readers; an absent or malformed number falls
 * back to a default instead of failing the load. Lookups hand out pointers into the map, so the
 * tree must outlive them. Telling the bus is a separate step that works on strings alone: a
 * resolved path, a device name and the MMC type.
 */
#include "platform/linux/sysfs_block.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace kd::platform::linux_storage {
namespace fs = std::filesystem;
namespace {

// sysfs attributes are small; anything longer is not one we want.
constexpr std::streamsize kMaxAttribute = 64 * 1024;

// The whole trimmed text must be one decimal number: "2048" gives 2048, while "", "-1", "8 kB" or
// a value past 64 bits gives nothing.
std::optional<uint64_t> read_u64(const fs::path& p) {
  auto t = read_sysfs_text(p);
  if (!t) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(t->data(), t->data() + t->size(), v);
  if (r.ec != std::errc() || r.ptr != t->data() + t->size()) return std::nullopt;
  return v;
}

// sysfs counts sizes in 512-byte units whatever the sector size.
uint64_t sectors_to_bytes(uint64_t sectors) {
  uint64_t bytes = 0;
  // A product that does not fit becomes 0, the same value an unreadable size gets; 2048 sectors
  // give 1048576 bytes.
  if (__builtin_mul_overflow(sectors, uint64_t{512}, &bytes)) return 0;
  return bytes;
}

// Whether a path has a component that begins with prefix, followed by a digit
// when the prefix ends in a letter ("ata1", "usb2", "host0", "virtio1").
bool contains_component(const std::string& path, const std::string& prefix) {
  // With "ata", the component "ata1" matches but "ata" and "atac" do not; "end_device-" ends in a
  // dash, so it needs no digit after it. The empty test comes first because back() needs a
  // character.
  const bool want_digit = !prefix.empty() && std::isalpha(static_cast<unsigned char>(prefix.back()));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view c(path.data() + start, end - start);
    // substr cuts to what is there, so a component shorter than the prefix simply compares
    // unequal.
    if (c.substr(0, prefix.size()) == prefix &&
        (!want_digit || (c.size() > prefix.size() &&
                         std::isdigit(static_cast<unsigned char>(c[prefix.size()]))))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

// An absent file gives nothing, while a file holding only blanks gives an empty string; callers
// can tell the two apart.
std::optional<std::string> read_sysfs_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s(static_cast<size_t>(kMaxAttribute), '\0');
  f.read(s.data(), kMaxAttribute);
  // A short read sets the stream's fail state but still counts its bytes, so gcount, not the
  // stream state, tells how much text there is.
  s.resize(static_cast<size_t>(f.gcount()));
  const auto not_space = [](unsigned char c) { return !(c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\0'); };
  auto b = std::find_if(s.begin(), s.end(), not_space);
  // base() turns the reverse position into one past the last kept character. In an all-blank text
  // b is the end and e the beginning, which the next test catches.
  auto e = std::find_if(s.rbegin(), s.rend(), not_space).base();
  if (b >= e) return std::string();
  return std::string(b, e);
}

BlockTree BlockTree::load(const fs::path& sysfs_root) {
  BlockTree tree;
  std::error_code ec;
  const fs::path block = sysfs_root / "block";
  const fs::path root_canon = fs::weakly_canonical(sysfs_root, ec);
  auto relative_to_root = [&](const fs::path& p) {
    std::error_code e2;
    const fs::path c = fs::weakly_canonical(p, e2);
    const std::string cs = c.string(), rs = root_canon.string();
    // Entries of the block folder are links; once resolved, their path names the buses above the
    // device. With the root "/sys", "/sys/devices/x/block/sda" becomes "/devices/x/block/sda"; a
    // path outside the root stays whole.
    if (!e2 && cs.rfind(rs, 0) == 0) return cs.substr(rs.size());
    return cs;
  };
  auto fill_common = [&](BlockNode& n) {
    if (auto d = read_sysfs_text(n.dir / "dev")) n.has_dev = parse_device_number(*d, n.dev);
    n.size_bytes = sectors_to_bytes(read_u64(n.dir / "size").value_or(0));
  };

  size_t visited = 0;
  // A block folder that cannot be opened yields the end iterator, and so an empty tree.
  for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec)) {
    if (++visited > 4096) break;  // a sane machine has far fewer
    BlockNode n;
    n.name = it->path().filename().string();
    n.dir = it->path();
    fill_common(n);
    n.device_path_in_sysfs = relative_to_root(n.dir);
    // The error code shared with the loop is set afresh by increment, so a failure here does not
    // end the walk.
    n.has_device_link = fs::exists(n.dir / "device", ec);
    n.hidden = read_u64(n.dir / "hidden").value_or(0) != 0;
    if (auto bf = read_sysfs_text(n.dir / "loop" / "backing_file"); bf && !bf->empty()) {
      n.loop_backing_file = fs::path(*bf);
      n.loop_offset = read_u64(n.dir / "loop" / "offset").value_or(0);
    }
    std::error_code e3;
    // Without a slaves folder the error code is set and the list stays empty.
    for (fs::directory_iterator s(n.dir / "slaves", e3), se; !e3 && s != se; s.increment(e3)) {
      if (n.slaves.size() >= 64) break;
      n.slaves.push_back(s->path().filename().string());
    }
    // Directory order is unspecified; sorting makes the list the same from one load to the next.
    std::sort(n.slaves.begin(), n.slaves.end());
    // Partitions are sub-folders that have a "partition" attribute.  The
    // kernel names each after its disk ("sda1", "nvme0n1p1"): the other
    // entries (attributes, "queue", "holders", links) are passed over by
    // name, without a look at each.
    std::error_code e4;
    size_t parts = 0;
    for (fs::directory_iterator p(n.dir, e4), pe; !e4 && p != pe; p.increment(e4)) {
      const std::string entry = p->path().filename().string();
      if (entry.size() <= n.name.size() || entry.compare(0, n.name.size(), n.name) != 0) continue;
      std::error_code e5;
      if (!p->is_directory(e5) || !fs::exists(p->path() / "partition", e5)) continue;
      if (++parts > 256) break;
      BlockNode part;
      part.name = p->path().filename().string();
      part.dir = p->path();
      part.is_partition = true;
      part.parent = n.name;
      fill_common(part);
      part.partition_number = static_cast<uint32_t>(read_u64(part.dir / "partition").value_or(0));
      part.start_bytes = sectors_to_bytes(read_u64(part.dir / "start").value_or(0));
      // The pair builds its key first, so the name is copied before the node is moved from.
      tree.nodes_.emplace(part.name, std::move(part));
    }
    tree.nodes_.emplace(n.name, std::move(n));
  }
  return tree;
}

const BlockNode* BlockTree::find(const std::string& name) const {
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : &it->second;
}

const BlockNode* BlockTree::find(DeviceNumber dev) const {
  for (const auto& [name, n] : nodes_) {
    // Nodes without a parsed number still hold a default dev, which must not match a query.
    if (n.has_dev && n.dev == dev) return &n;
  }
  return nullptr;
}

std::vector<const BlockNode*> BlockTree::partitions_of(const std::string& disk) const {
  std::vector<const BlockNode*> out;
  for (const auto& [name, n] : nodes_) {
    if (n.is_partition && n.parent == disk) out.push_back(&n);
  }
  std::sort(out.begin(), out.end(), [](const BlockNode* a, const BlockNode* b) {
    // Numbers sort as integers, so partition 2 comes before 10; the name settles ties, such as
    // several unreadable numbers that all became 0.
    if (a->partition_number != b->partition_number) return a->partition_number < b->partition_number;
    return a->name < b->name;
  });
  return out;
}

BusType bus_from_sysfs_path(const std::string& rel, const std::string& name,
                            const std::optional<std::string>& mmc_type) {
  // The order of the tests matters, since one path can name several buses: the more specific ones
  // come before plain SCSI.
  if (name.rfind("loop", 0) == 0) return BusType::FileBackedVirtual;
  if (name.rfind("nvme", 0) == 0 || contains_component(rel, "nvme")) return BusType::Nvme;
  // A USB disk usually also sits below host and target folders, as in
  // "/usb2/2-1/host6/target6:0:0", so testing SCSI first would hide the USB link.
  if (contains_component(rel, "usb")) return BusType::Usb;
  if (name.rfind("mmcblk", 0) == 0 || contains_component(rel, "mmc")) {
    return mmc_type && *mmc_type == "MMC" ? BusType::Mmc : BusType::Sd;
  }
  if (contains_component(rel, "ata")) return BusType::Sata;
  if (contains_component(rel, "end_device-") || contains_component(rel, "sas_")) return BusType::Sas;
  if (contains_component(rel, "session")) return BusType::Iscsi;
  const bool scsi = contains_component(rel, "host") && contains_component(rel, "target");
  // "/virtio1/host2/target2:0:0" is a SCSI disk behind a virtio controller, while
  // "/virtio1/block/vda" has no SCSI layer and counts as virtual.
  if (contains_component(rel, "virtio")) return scsi ? BusType::Scsi : BusType::Virtual;
  if (name.rfind("xvd", 0) == 0 || contains_component(rel, "vbd-")) return BusType::Virtual;
  if (scsi) return BusType::Scsi;
  return BusType::Unknown;
}

}  // namespace kd::platform::linux_storage
