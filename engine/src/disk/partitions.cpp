/*
 * Turns the partition table of a disk into one flat list, and that list into JSON. The reading
 * starts at sector 0: an entry of type 0xEE there leads to the GPT, and if that is absent or not
 * accepted the MBR entries are used, with extended ones followed through their chain. Entries that
 * pass the bounds checks are appended to a shared result. A failed read of a table sector ends the
 * run with an error text, but a failed read of a partition's own boot sector only leaves its file
 * system undescribed.
 */
#include "disk/partitions.h"

#include <cstdio>
#include <cstring>

#include "common/utf.h"
#include "volume_open/file_system_table.h"
#include "disk/enumeration.h"

namespace kd {
namespace {

constexpr uint64_t kSector = 512;

// Assembled byte by byte because table fields need not be aligned: the first MBR entry's start
// field sits at byte 446 + 8 = 454. The casts come before the shifts so that a top byte of 0x80 or
// more does not land in the sign bit of an int.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// first and count are in sectors. What first is relative to depends on where the entry stands: the
// disk's start in sector 0, the EBR itself for a logical partition, the extended partition's start
// for a link.
struct MbrEntry {
  uint8_t type;
  uint32_t first;
  uint32_t count;
};

// Needs a full sector and i from 0 to 3; the last entry ends at byte 510, where the signature
// begins. Callers check has_signature first, which also proves the length.
MbrEntry mbr_entry(const std::vector<uint8_t>& sector, int i) {
  const uint8_t* e = sector.data() + 446 + 16 * i;
  return {e[4], le32(e + 8), le32(e + 12)};
}

bool has_signature(const std::vector<uint8_t>& s) {
  return s.size() >= 512 && s[510] == 0x55 && s[511] == 0xAA;
}

bool is_extended(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }

// Good for one run(), since out_ is not cleared. The reader is held by reference and must outlive
// it.
class TableReader {
 public:
  TableReader(CachedDeviceReader& r, uint64_t disk_size) : r_(r), disk_size_(disk_size) {}

  Expected<std::vector<PartitionInfo>, std::string> run() {
    auto mbr = read(0, 512);
    if (!mbr) return unexpected(std::move(mbr).error());
    // A disk without a signature is an empty list, not an error.
    if (!has_signature(*mbr)) return out_;
    bool protective = false;
    for (int i = 0; i < 4; ++i) protective |= mbr_entry(*mbr, i).type == 0xEE;
    if (protective) {
      auto gpt = try_gpt();
      if (!gpt) return unexpected(std::move(gpt).error());
      if (*gpt) return out_;
    }
    for (int i = 0; i < 4; ++i) {
      const MbrEntry e = mbr_entry(*mbr, i);
      if (e.type == 0x00 || e.type == 0xEE) continue;
      if (is_extended(e.type)) {
        // The extended partition is only a container, so it gets no entry of its own; its logical
        // partitions are listed at this point in the order.
        auto ok = walk_chain(e.first);
        if (!ok) return unexpected(std::move(ok).error());
        continue;
      }
      describe_mbr_entry(e.type, e.first, e.count, false);
    }
    return out_;
  }

 private:
  // A successful read can still be short, so callers check the size before they use fields.
  Expected<std::vector<uint8_t>, std::string> read(uint64_t offset, size_t count) {
    auto got = r_.read_bytes_at(offset, count);
    if (!got) return unexpected(got.error().text());
    return std::move(*got);
  }

  // The file system whose boot sector starts the partition, and the size it declares.
  void probe_filesystem_at(uint64_t offset, PartitionInfo& p) {
    auto s = r_.read_bytes_at(offset, 512);
    if (!s || s->size() < 512) return;
    auto bs = probe_boot_sector(*s);
    if (!bs) return;
    p.filesystem = std::string(file_system_kind_name(bs->kind));
    p.filesystem_size = bs->volume_size;
  }

  void describe_mbr_entry(uint8_t type, uint64_t first, uint64_t count, bool logical) {
    // first and count come from 32-bit fields (plus an EBR's 32-bit base):
    // their sum times 512 fits in 64 bits.
    if (count == 0 || (first + count) * kSector > disk_size_) return;
    PartitionInfo p;
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", type);
    p.type_code = code;
    p.type_name = std::string(mbr_type_name(type));
    probe_filesystem_at(first * kSector, p);
    // Numbers follow the list, not the table slots: if slot 1 is empty, slots 0 and 2 become index
    // 1 and 2.
    p.index = static_cast<uint32_t>(out_.size() + 1);
    p.scheme = "mbr";
    p.offset = first * kSector;
    p.length = count * kSector;
    p.logical = logical;
    out_.push_back(std::move(p));
  }

  // Logical starts count from the current EBR, links from ext_first. With ext_first 10000, an EBR
  // there with first 63 and link 5000 gives a partition at 10063 and the next EBR at 15000; a link
  // of 9000 in that one leads to 19000, not 24000.
  Expected<void, std::string> walk_chain(uint64_t ext_first) {
    uint64_t c = ext_first;
    for (uint32_t ebrs = 0;;) {
      auto s = read(c * kSector, 512);
      if (!s) return unexpected(std::move(s).error());
      if (!has_signature(*s)) return {};
      const MbrEntry first = mbr_entry(*s, 0), link = mbr_entry(*s, 1);
      if (first.type != 0) describe_mbr_entry(first.type, c + first.first, first.count, true);
      if (link.type == 0) return {};
      // Each link must move forward, so a chain that loops ends.
      const uint64_t next = ext_first + link.first;
      if (next <= c) return {};
      // A chain that only moves forward can still be very long, so at most kMaxEbrs EBRs are read;
      // the partitions found so far are kept.
      if (++ebrs >= kMaxEbrs) return {};
      c = next;
    }
  }

  // True when a GPT was taken (its entries are the answer).
  Expected<bool, std::string> try_gpt() {
    auto h = read(512, 512);
    if (!h) return unexpected(std::move(h).error());
    if (h->size() < 92 || std::memcmp(h->data(), "EFI PART", 8) != 0) return false;
    const uint64_t array_lba = le64(h->data() + 72);
    const uint32_t count = le32(h->data() + 80);
    const uint32_t size = le32(h->data() + 84);
    // Returning false sends run() back to the MBR entries. An entry needs at least 128 bytes
    // because its name field ends there; a larger size only widens the step between entries.
    if (count < 1 || size < 128 || size > kMaxGptEntrySize) return false;

    uint64_t array_offset = 0;
    if (__builtin_mul_overflow(array_lba, kSector, &array_offset)) return true;  // no entry can be read
    const uint32_t n = std::min(count, kMaxGptEntries);
    for (uint32_t i = 0; i < n; ++i) {
      // Only entries that lie whole on the disk are read.
      uint64_t at = 0, end = 0;
      if (__builtin_add_overflow(array_offset, uint64_t{i} * size, &at) ||
          __builtin_add_overflow(at, uint64_t{size}, &end) || end > disk_size_) {
        break;
      }
      auto e = read(at, 128);
      if (!e) return unexpected(std::move(e).error());
      if (e->size() < 128) break;
      describe_gpt_entry(*e);
    }
    return true;
  }

  void describe_gpt_entry(const std::vector<uint8_t>& e) {
    static constexpr uint8_t kZero[16] = {};
    // An all-zero type GUID marks an unused slot.
    if (std::memcmp(e.data(), kZero, 16) == 0) return;
    const uint64_t first = le64(e.data() + 32), last = le64(e.data() + 40);
    uint64_t end = 0;
    // last is inclusive, so first 2048 and last 4095 make 2048 sectors, or 1 MiB. Since first is
    // not above last, these checks also keep the multiplications below from overflowing.
    if (last < first || __builtin_add_overflow(last, 1, &end) ||
        __builtin_mul_overflow(end, kSector, &end) || end > disk_size_) {
      return;
    }
    PartitionInfo p;
    p.type_code = guid_text(std::span<const uint8_t, 16>(e.data(), 16));
    p.type_name = std::string(gpt_type_name(p.type_code));
    if (p.type_name.empty()) p.type_name = p.type_code;
    std::vector<uint16_t> units;
    // The name has 36 UTF-16LE units, and one that fills the field has no terminator.
    for (size_t i = 0; i < 36; ++i) {
      const uint16_t u = static_cast<uint16_t>(e[56 + 2 * i] | (e[57 + 2 * i] << 8));
      if (u == 0) break;
      units.push_back(u);
    }
    p.name = utf16_to_utf8(units);
    probe_filesystem_at(first * kSector, p);
    p.index = static_cast<uint32_t>(out_.size() + 1);
    p.scheme = "gpt";
    p.offset = first * kSector;
    p.length = (last - first + 1) * kSector;
    p.logical = false;
    out_.push_back(std::move(p));
  }

  CachedDeviceReader& r_;
  uint64_t disk_size_;
  std::vector<PartitionInfo> out_;
};

}  // namespace

OrderedJson partition_info_json(const PartitionInfo& p) {
  OrderedJson j = OrderedJson::object();
  j["index"] = p.index;
  j["scheme"] = p.scheme;
  j["offset"] = p.offset;
  j["length"] = p.length;
  j["typeCode"] = p.type_code;
  j["typeName"] = p.type_name;
  j["name"] = p.name;
  j["logical"] = p.logical;
  // An unrecognised file system is written as null, so the key is present either way.
  j["filesystem"] = p.filesystem ? OrderedJson(*p.filesystem) : OrderedJson(nullptr);
  j["fsSizeBytes"] = p.filesystem_size ? OrderedJson(*p.filesystem_size) : OrderedJson(nullptr);
  return j;
}

OrderedJson partitions_json(const std::vector<PartitionInfo>& parts) {
  OrderedJson a = OrderedJson::array();
  for (const auto& p : parts) a.push_back(partition_info_json(p));
  return a;
}

std::string serialize_partitions(const std::vector<PartitionInfo>& parts) {
  return json_dump(partitions_json(parts));
}

// The first three groups are stored little-endian and the rest in order: bytes 28 73 2A C1 print
// as C12A7328. The upper-case digits matter, as gpt_type_name compares the text exactly.
std::string guid_text(std::span<const uint8_t, 16> b) {
  char s[40];
  std::snprintf(s, sizeof s,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return s;
}

// Returns an empty view for an unknown type, for which describe_gpt_entry shows the GUID instead.
std::string_view gpt_type_name(std::string_view guid) {
  struct Row {
    std::string_view guid, name;
  };
  static constexpr Row kTypes[] = {
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System"},
      {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data"},
      {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery"},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
      {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
      {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS+"},
      {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
  };
  for (const auto& r : kTypes) {
    if (r.guid == guid) return r.name;
  }
  return {};
}

// Type 0x07 covers two file systems, so the name alone cannot tell them apart; the boot sector
// probe does. Unknown types give an empty name.
std::string_view mbr_type_name(uint8_t t) {
  switch (t) {
    case 0x01: return "FAT12";
    case 0x04:
    case 0x06:
    case 0x0E: return "FAT16";
    case 0x07: return "NTFS / exFAT";
    case 0x0B:
    case 0x0C: return "FAT32";
    case 0x27: return "Windows recovery";
    case 0x82: return "Linux swap";
    case 0x83: return "Linux";
    case 0xEE: return "GPT protective";
    case 0xEF: return "EFI System";
    default: return {};
  }
}

Expected<std::vector<PartitionInfo>, std::string> read_partition_table(CachedDeviceReader& reader,
                                                                       uint64_t disk_size) {
  return TableReader(reader, disk_size).run();
}

// The path is looked up among the enumerated disks before a reader is opened, and the size that
// bounds the table comes from that enumeration.
Expected<std::vector<PartitionInfo>, std::string> list_partitions_worker(
    platform::Storage& storage, std::string_view device_path) {
  auto disks = list_physical_disks(storage);
  if (!disks) return unexpected(disks.error().text());
  const DiskInfo* d = find_disk(*disks, device_path);
  if (!d) return unexpected("unknown disk " + std::string(device_path));
  auto reader = open_device_reader(d->device_path, d->size_bytes, 0);
  if (!reader) return unexpected(reader.error().text());
  return read_partition_table(*reader, d->size_bytes);
}

Expected<std::vector<PartitionInfo>, std::string> list_partitions_worker(std::string_view device_path) {
  return list_partitions_worker(platform::system_storage(), device_path);
}

}  // namespace kd
