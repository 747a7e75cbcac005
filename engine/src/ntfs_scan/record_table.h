// What the MFT pass keeps of every record, so that no later step of a scan
// reads a record again: the name and parent each record gives (as path
// building and the directory-index check want them), its sequence number,
// and the bytes of the directory records, which the index pass walks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_reader.h"
#include "ntfs/volume.h"
#include "ntfs_scan/mft_record.h"

namespace kd {

struct NtfsRecordName {
  std::string_view name;  // UTF-8, valid until the table changes
  uint64_t parent = 0;    // the parent's record number
};

class NtfsRecordTable {
 public:
  // At most this many bytes of directory records are kept; the rest are read
  // again when the index pass needs them.
  static constexpr uint64_t kMaxKeptDirectoryBytes = 256ull << 20;

  // Empties the table and makes room for `count` records, none known yet.
  void reset(uint64_t count);
  bool empty() const { return parents_.empty(); }
  uint64_t size() const { return parents_.size(); }

  // Record n as read by the MFT pass: records the name and parent it gives,
  // its sequence number and, for a directory, its bytes as on disk.
  void add(const ntfs::NtfsVolume& volume, const ByteReader& stream, uint64_t n, const MftRecord& record);

  // The name and parent record n gives, or none (unreadable, no usable name,
  // or outside the table).
  std::optional<NtfsRecordName> name(uint64_t n) const;
  // Gives record n a name it lacks (one taken from a directory index).
  void set_name(uint64_t n, std::string_view name, uint64_t parent);
  // Record n's sequence number (0 when unknown).
  uint16_t sequence(uint64_t n) const { return n < sequences_.size() ? sequences_[n] : 0; }

  // The directory records in ascending order.
  const std::vector<uint64_t>& directories() const { return directories_; }
  // Directory record n (the i-th of directories()) parsed from its kept
  // bytes, or read again when they were not kept.
  ntfs::NtfsResult<ntfs::FileRecord> directory_record(const ntfs::NtfsVolume& volume, const ByteReader& stream,
                                                      size_t i) const;

 private:
  static constexpr uint64_t kNoName = UINT64_MAX;
  void put_name(uint64_t n, std::string_view name, uint64_t parent);

  std::vector<uint64_t> parents_;
  std::vector<uint64_t> name_at_;     // offset into names_, kNoName when the record gives none
  std::vector<uint16_t> name_len_;
  std::vector<uint16_t> sequences_;
  std::string names_;
  std::vector<uint64_t> directories_;
  std::vector<uint64_t> directory_at_;  // offset into directory_bytes_, UINT64_MAX when not kept
  std::vector<uint8_t> directory_bytes_;
  uint32_t record_size_ = 0;
  std::vector<uint16_t> units_;
};

}  // namespace kd
