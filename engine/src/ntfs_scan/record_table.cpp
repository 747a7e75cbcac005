/*
 * Keeps what the MFT pass learns in arrays indexed by record number, with names packed end to end
 * in one string and directory records in one buffer. reset sizes the arrays and must come first,
 * since add ignores numbers past them. add fills a record's slots, set_name fills gaps afterwards,
 * and name and directory_record read back through the stored offsets.
 */
#include "ntfs_scan/record_table.h"

#include <algorithm>
#include <cstring>

#include "common/utf.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/file_name.h"
#include "ntfs/file_record.h"
#include "ntfs/layout.h"
#include "ntfs/record_view.h"

namespace kd {

using namespace ntfs;

void NtfsRecordTable::reset(uint64_t count) {
  parents_.assign(count, 0);
  name_at_.assign(count, kNoName);
  name_len_.assign(count, 0);
  sequences_.assign(count, 0);
  names_.clear();
  // Guesses 16 bytes a name and counts at most 2^24 records, so a huge count reserves no more than
  // 256 MiB up front.
  names_.reserve(std::min<uint64_t>(count, 1u << 24) * 16);
  directories_.clear();
  directory_at_.clear();
  directory_bytes_.clear();
  record_size_ = 0;
}

void NtfsRecordTable::put_name(uint64_t n, std::string_view name, uint64_t parent) {
  if (name.size() > UINT16_MAX) return;
  // An offset stays right when names_ grows and moves, where a pointer or view would not.
  name_at_[n] = names_.size();
  name_len_[n] = static_cast<uint16_t>(name.size());
  parents_[n] = parent;
  names_.append(name);
}

void NtfsRecordTable::add(const NtfsVolume& volume, const ByteReader& stream, uint64_t n, const MftRecord& record) {
  const std::span<const uint8_t> r = record.bytes();
  if (n >= parents_.size() || r.size() < 48 || std::memcmp(r.data(), "FILE", 4) != 0) return;
  // Stored before the header and name checks, so a record that gives no name still has its
  // sequence number.
  sequences_[n] = le16(r, 0x10);
  if (!record.header()) return;
  // The flags lie in the first sector, before any fix-up position.
  if (record.header()->is_directory()) {
    const bool keep = directory_bytes_.size() + r.size() <= kMaxKeptDirectoryBytes;
    directories_.push_back(n);
    // Pushed for kept and unkept directories alike, so that index i means the same record here and
    // in directories_.
    directory_at_.push_back(keep ? directory_bytes_.size() : UINT64_MAX);
    if (keep) {
      record.append_on_disk(directory_bytes_);
      // One size serves all kept records: directory_record cuts this many bytes from each offset,
      // so the records added must be equally long.
      record_size_ = static_cast<uint32_t>(r.size());
    }
  }
  const OwnAttributes& own = record.attributes();
  if (!own.has_attribute_list) {
    // The name preferred_file_name gives, straight from the record's bytes.
    const auto v = own.preferred_file_name();
    if (!v) return;
    const size_t count = (*v)[64];
    units_.resize(count);
    // Byte 64 of a $FILE_NAME value counts UTF-16 units and the name starts at byte 66, so a
    // 3-unit name fills bytes 66 to 71.
    for (size_t i = 0; i < count; ++i) units_[i] = le16(*v, 66 + 2 * i);
    // Converted straight onto the end of the names.
    const size_t at = names_.size();
    append_utf16_as_utf8(names_, units_);
    const size_t length = names_.size() - at;
    if (length > UINT16_MAX) {
      // Takes the converted text off again, as its length does not fit name_len_; the record stays
      // nameless.
      names_.resize(at);
      return;
    }
    name_at_[n] = at;
    name_len_[n] = static_cast<uint16_t>(length);
    // A file reference carries a sequence number above the record number; the mask drops it.
    parents_[n] = le64(*v, 0) & kRecordNumberMask;
    return;
  }
  // A record with an attribute list: the full walk (parse_record applies
  // the fix-ups itself, so it is given the bytes as on disk).
  auto rec = volume.parse_record(n, record.on_disk());
  if (!rec) return;
  const AttributeWalk walk = walk_attributes(volume, stream, *rec);
  if (auto fn = preferred_file_name(walk); fn && *fn) put_name(n, (*fn)->name_utf8(), (*fn)->parent_record());
}

std::optional<NtfsRecordName> NtfsRecordTable::name(uint64_t n) const {
  if (n >= name_at_.size() || name_at_[n] == kNoName) return std::nullopt;
  return NtfsRecordName{std::string_view(names_).substr(name_at_[n], name_len_[n]), parents_[n]};
}

void NtfsRecordTable::set_name(uint64_t n, std::string_view name, uint64_t parent) {
  // A name from the record itself wins over one offered later.
  if (n >= name_at_.size() || name_at_[n] != kNoName) return;
  put_name(n, name, parent);
}

NtfsResult<FileRecord> NtfsRecordTable::directory_record(const NtfsVolume& volume, const ByteReader& stream,
                                                         size_t i) const {
  const uint64_t n = directories_.at(i);
  const uint64_t at = directory_at_.at(i);
  if (at == UINT64_MAX) return volume.read_record(stream, n);
  const auto* b = directory_bytes_.data() + at;
  return volume.parse_record(n, std::vector<uint8_t>(b, b + record_size_));
}

}  // namespace kd
