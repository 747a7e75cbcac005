#include "repair/zip_repair.h"

#include <algorithm>
#include <limits>

namespace kd {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr size_t kEndLen = 22;
constexpr size_t kMaxComment = 65'535;
constexpr size_t kLocalLen = 30;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint64_t kMaxClassicEntries = 0xFFFF;

uint16_t le16(std::span<const uint8_t> d, uint64_t at) {
  return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}
uint32_t le32(std::span<const uint8_t> d, uint64_t at) {
  return static_cast<uint32_t>(d[at]) | (static_cast<uint32_t>(d[at + 1]) << 8) |
         (static_cast<uint32_t>(d[at + 2]) << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& o, uint64_t v) {
  for (int i = 0; i < 8; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool has_end_record(std::span<const uint8_t> d) {
  const uint64_t len = d.size();
  if (len < kEndLen) return false;
  const uint64_t lowest = len > kEndLen + kMaxComment ? len - kEndLen - kMaxComment : 0;
  for (uint64_t p = len - kEndLen;; --p) {
    if (le32(d, p) == kEndSig && p + kEndLen + le16(d, p + 20) <= len) return true;
    if (p == lowest) return false;
  }
}

}  // namespace

std::vector<ZipLocalEntry> walk_zip_local_entries(std::span<const uint8_t> d) {
  std::vector<ZipLocalEntry> entries;
  const uint64_t len = d.size();
  if (len < kLocalLen) return entries;
  uint64_t q = 0;
  // Invariant at the top: q + 30 <= len.
  for (;;) {
    if (le32(d, q) != kLocalSig) break;
    const uint16_t n = le16(d, q + 26);
    const uint16_t m = le16(d, q + 28);
    const uint64_t data_start = q + kLocalLen + n + m;
    if (data_start > len) break;
    ZipLocalEntry e;
    e.flags = le16(d, q + 6);
    e.method = le16(d, q + 8);
    e.mod_time = le16(d, q + 10);
    e.mod_date = le16(d, q + 12);
    e.crc32 = le32(d, q + 14);
    e.compressed_size = le32(d, q + 18);
    e.uncompressed_size = le32(d, q + 22);
    // Sizes kept in a trailing data descriptor: the data's end is unknown.
    if ((e.flags & kFlagDataDescriptor) && e.compressed_size == 0) break;
    const uint64_t data_end = data_start + e.compressed_size;  // cannot overflow: both are small
    if (data_end > len) break;
    if (e.method != 0 && e.method != 8) break;
    e.name.assign(d.begin() + static_cast<std::ptrdiff_t>(q + kLocalLen),
                  d.begin() + static_cast<std::ptrdiff_t>(q + kLocalLen + n));
    e.header_offset = q;
    e.data_end = data_end;
    entries.push_back(std::move(e));
    if (data_end + kLocalLen > len) break;
    q = data_end;
  }
  return entries;
}

RepairOutcome check_zip(std::span<const uint8_t> d) {
  if (has_end_record(d)) return RepairOutcome::unchanged();
  const std::vector<ZipLocalEntry> entries = walk_zip_local_entries(d);
  if (entries.empty()) return RepairOutcome::damaged("no local file headers found");
  // Offsets are written in 32 bits; the repair step never reads files this big.
  if (d.size() > std::numeric_limits<uint32_t>::max()) {
    return RepairOutcome::damaged("archive too large to rebuild");
  }

  const uint64_t cut = entries.back().data_end;
  std::vector<uint8_t> out(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(cut));
  for (const ZipLocalEntry& e : entries) {
    put32(out, kCentralSig);
    put16(out, 20);  // version made by
    put16(out, 20);  // version needed to extract
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, e.mod_time);
    put16(out, e.mod_date);
    put32(out, e.crc32);
    put32(out, e.compressed_size);
    put32(out, e.uncompressed_size);
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, 0);  // extra field length
    put16(out, 0);  // comment length
    put16(out, 0);  // disk number start
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, static_cast<uint32_t>(e.header_offset));
    out.insert(out.end(), e.name.begin(), e.name.end());
  }
  const uint64_t cd_size = out.size() - cut;
  const uint64_t count = entries.size();
  // A count that does not fit the 16-bit fields goes into ZIP64 records; the
  // classic fields then hold 0xFFFF, never a wrapped number.
  if (count > kMaxClassicEntries) {
    const uint64_t zip64_end_at = out.size();
    put32(out, kZip64EndSig);
    put64(out, 44);  // size of the rest of this record
    put16(out, 45);  // version made by
    put16(out, 45);  // version needed to extract
    put32(out, 0);   // this disk
    put32(out, 0);   // disk of the central directory
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cut);
    put32(out, kZip64LocatorSig);
    put32(out, 0);  // disk of the ZIP64 end record
    put64(out, zip64_end_at);
    put32(out, 1);  // total disks
  }
  const uint16_t classic_count = count > kMaxClassicEntries ? 0xFFFF : static_cast<uint16_t>(count);
  put32(out, kEndSig);
  put16(out, 0);
  put16(out, 0);
  put16(out, classic_count);
  put16(out, classic_count);
  put32(out, static_cast<uint32_t>(cd_size));
  put32(out, static_cast<uint32_t>(cut));
  put16(out, 0);
  return RepairOutcome::repaired(std::move(out), "rebuilt central directory from local file headers");
}

}  // namespace kd
