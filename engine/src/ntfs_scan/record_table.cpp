#include "ntfs_scan/record_table.h"

#include <algorithm>
#include <cstring>

#include "common/utf.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/file_name.h"
#include "ntfs/file_record.h"
#include "ntfs/layout.h"

namespace kd {

using namespace ntfs;

namespace {

enum class NameFound : uint8_t { Named, Unnamed, NeedsWalk };

struct RecordHeader {
  size_t first_attribute = 0;
  size_t attributes_end = 0;
  uint16_t flags = 0;
};

// The header checks of parse_file_record on bytes whose fix-ups were just
// applied (`applied` tells whether the sequence array was usable).
std::optional<RecordHeader> check_header(std::span<const uint8_t> r, bool applied) {
  if (r.size() < 48 || std::memcmp(r.data(), "FILE", 4) != 0 || !applied) return std::nullopt;
  RecordHeader h;
  h.first_attribute = le16(r, 0x14);
  h.flags = le16(r, 0x16);
  const size_t usa_end = le16(r, 4) + 2 * size_t{le16(r, 6)};
  if (h.first_attribute < usa_end || h.first_attribute > r.size() - 8) return std::nullopt;
  size_t in_use = le32(r, 0x18);
  if (in_use > r.size()) in_use = r.size();
  h.attributes_end = in_use >= h.first_attribute ? in_use : r.size();
  return h;
}

// The name preferred_file_name gives for a record without an attribute list
// (the Win32-and-DOS name, else the first; none where an attribute before a
// match cannot be read), straight from the record's bytes.  A record with an
// $ATTRIBUTE_LIST needs the full walk.
NameFound scan_name(std::span<const uint8_t> r, const RecordHeader& h, std::vector<uint16_t>& units,
                    uint64_t& parent) {
  const size_t end = h.attributes_end;
  bool walk_error = false;
  bool broken = false;               // a file name that cannot be read came first
  std::optional<size_t> first_name;  // value offset of the first $FILE_NAME
  std::optional<size_t> chosen;
  for (size_t pos = h.first_attribute;;) {
    if (pos + 4 > end || le32(r, pos) == kAttrEnd) break;
    if (pos + 16 > end) {
      walk_error = true;
      break;
    }
    const uint32_t type = le32(r, pos);
    const uint32_t length = le32(r, pos + 4);
    if (length < 16 || length > end - pos) {
      walk_error = true;
      break;
    }
    const bool non_resident = r[pos + 8] != 0;
    const size_t name_len = r[pos + 9];
    const size_t name_off = le16(r, pos + 10);
    if (name_len > 0 && name_off + 2 * name_len > length) {
      walk_error = true;
      break;
    }
    if (!non_resident && length < 24) {
      walk_error = true;
      break;
    }
    if (non_resident && (length < 64 || le16(r, pos + 32) > length)) {
      walk_error = true;
      break;
    }
    if (type == kAttrAttributeList) return NameFound::NeedsWalk;
    if (type == kAttrFileName && !chosen && !broken) {
      if (non_resident) {
        broken = true;
      } else {
        const size_t value_length = le32(r, pos + 16);
        const size_t value_offset = le16(r, pos + 20);
        const size_t v = pos + value_offset;
        if (value_offset + value_length > length || value_length < 66 || 66 + 2 * size_t{r[v + 64]} > value_length) {
          broken = true;
        } else {
          if (!first_name) first_name = v;
          if (r[v + 65] == kNamespaceWin32AndDos) chosen = v;
        }
      }
    }
    pos += length;
  }
  // A file name that cannot be read before the Win32-and-DOS one is met
  // leaves the record without a name, as does a damaged attribute before
  // any match.
  if (broken) return NameFound::Unnamed;
  if (!chosen) {
    if (walk_error || !first_name) return NameFound::Unnamed;
    chosen = first_name;
  }
  const size_t v = *chosen;
  const size_t count = r[v + 64];
  units.resize(count);
  for (size_t i = 0; i < count; ++i) units[i] = le16(r, v + 66 + 2 * i);
  parent = le64(r, v) & kRecordNumberMask;
  return NameFound::Named;
}

}  // namespace

void NtfsRecordTable::reset(uint64_t count) {
  parents_.assign(count, 0);
  name_at_.assign(count, kNoName);
  name_len_.assign(count, 0);
  sequences_.assign(count, 0);
  names_.clear();
  names_.reserve(std::min<uint64_t>(count, 1u << 24) * 16);
  directories_.clear();
  directory_at_.clear();
  directory_bytes_.clear();
  record_size_ = 0;
}

void NtfsRecordTable::put_name(uint64_t n, std::string_view name, uint64_t parent) {
  if (name.size() > UINT16_MAX) return;
  name_at_[n] = names_.size();
  name_len_[n] = static_cast<uint16_t>(name.size());
  parents_[n] = parent;
  names_.append(name);
}

void NtfsRecordTable::add(const NtfsVolume& volume, ReadSeek& stream, uint64_t n, std::span<uint8_t> raw) {
  if (n >= parents_.size() || raw.size() < 48 || std::memcmp(raw.data(), "FILE", 4) != 0) return;
  sequences_[n] = le16(raw, 0x10);
  // The flags lie in the first sector, before any fix-up position.
  const bool directory = (le16(raw, 0x16) & kRecordDirectory) != 0;
  const bool keep = directory && directory_bytes_.size() + raw.size() <= kMaxKeptDirectoryBytes;
  const size_t kept_at = directory_bytes_.size();
  if (keep) directory_bytes_.insert(directory_bytes_.end(), raw.begin(), raw.end());
  // A record with an attribute list is parsed in full from its bytes as on
  // disk: keep the bytes the fix-ups replace (the last two of each sector).
  raw_copy_.resize(2 * (raw.size() / kUpdateSequenceStride));
  for (size_t i = 0, end = kUpdateSequenceStride; end <= raw.size(); ++i, end += kUpdateSequenceStride) {
    raw_copy_[2 * i] = raw[end - 2];
    raw_copy_[2 * i + 1] = raw[end - 1];
  }
  const bool applied = apply_update_sequence(raw).applied;
  const auto header = check_header(raw, applied);
  if (!header) {
    if (keep) directory_bytes_.resize(kept_at);
    return;
  }
  if (directory) {
    directories_.push_back(n);
    directory_at_.push_back(keep ? kept_at : UINT64_MAX);
    if (keep) record_size_ = static_cast<uint32_t>(raw.size());
  }
  uint64_t parent = 0;
  switch (scan_name(raw, *header, units_, parent)) {
    case NameFound::Named: {
      // Converted straight onto the end of the names.
      const size_t at = names_.size();
      append_utf16_as_utf8(names_, units_);
      const size_t length = names_.size() - at;
      if (length > UINT16_MAX) {
        names_.resize(at);
        return;
      }
      name_at_[n] = at;
      name_len_[n] = static_cast<uint16_t>(length);
      parents_[n] = parent;
      return;
    }
    case NameFound::Unnamed:
      return;
    case NameFound::NeedsWalk:
      break;
  }
  // parse_record applies the fix-ups itself: give it the bytes as on disk.
  std::vector<uint8_t> on_disk(raw.begin(), raw.end());
  for (size_t i = 0; 2 * i + 1 < raw_copy_.size(); ++i) {
    on_disk[(i + 1) * kUpdateSequenceStride - 2] = raw_copy_[2 * i];
    on_disk[(i + 1) * kUpdateSequenceStride - 1] = raw_copy_[2 * i + 1];
  }
  auto rec = volume.parse_record(n, std::move(on_disk));
  if (!rec) return;
  const AttributeWalk walk = walk_attributes(volume, stream, *rec);
  if (auto fn = preferred_file_name(walk); fn && *fn) put_name(n, (*fn)->name_utf8(), (*fn)->parent_record());
}

std::optional<NtfsRecordName> NtfsRecordTable::name(uint64_t n) const {
  if (n >= name_at_.size() || name_at_[n] == kNoName) return std::nullopt;
  return NtfsRecordName{std::string_view(names_).substr(name_at_[n], name_len_[n]), parents_[n]};
}

void NtfsRecordTable::set_name(uint64_t n, std::string_view name, uint64_t parent) {
  if (n >= name_at_.size() || name_at_[n] != kNoName) return;
  put_name(n, name, parent);
}

NtfsResult<FileRecord> NtfsRecordTable::directory_record(const NtfsVolume& volume, ReadSeek& stream,
                                                         size_t i) const {
  const uint64_t n = directories_.at(i);
  const uint64_t at = directory_at_.at(i);
  if (at == UINT64_MAX) return volume.read_record(stream, n);
  const auto* b = directory_bytes_.data() + at;
  return volume.parse_record(n, std::vector<uint8_t>(b, b + record_size_));
}

}  // namespace kd
