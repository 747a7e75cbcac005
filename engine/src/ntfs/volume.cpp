/*
 * Opens a volume by finding the MFT from its own record 0, then reads records by number through
 * the runs so obtained. Opening tries record 0 at its main place, then at the mirror, and appends
 * the extents its attribute list names in VCN order. Each appended extent widens what read_record
 * can reach, and later extents may depend on that. A failure after the boot sector is parsed still
 * returns the volume, with the reason in mft_problem_ and the runs found so far in use.
 */
#include "ntfs/volume.h"

#include <algorithm>
#include <map>

#include "ntfs/attribute.h"
#include "ntfs/attribute_list.h"
#include "ntfs/layout.h"

namespace kd::ntfs {
namespace {

struct MftStart {
  std::vector<DataRun> runs;
  uint64_t data_size = 0;
  uint64_t initialized_size = 0;
  std::optional<Attribute> list;  // record 0's $ATTRIBUTE_LIST, when it has one
  uint16_t data_attribute_id = 0;
  FileRecord record;
};

// Record 0 read directly at `lcn` (the first records of the MFT always lie
// in its first run), and its first extent of $DATA.
NtfsResult<MftStart> read_mft_start(const ByteReader& stream, const NtfsBootSector& boot, uint64_t lcn) {
  const uint64_t pos = lcn * boot.cluster_size;
  // lcn is tested before pos is used: a huge lcn could wrap the product, and only an lcn below the
  // cluster count keeps the subtraction from going below zero.
  if (lcn >= boot.volume_size / boot.cluster_size || boot.volume_size - pos < boot.file_record_size) {
    return ntfs_fail("MFT record 0 at cluster " + std::to_string(lcn) + " lies outside the volume");
  }
  std::vector<uint8_t> bytes(boot.file_record_size);
  auto r = stream.read_exact_at(pos, bytes);
  if (!r) return ntfs_io_fail("reading MFT record 0 at cluster " + std::to_string(lcn) + " failed", r.error());
  KD_TRY_ASSIGN(FileRecord rec, parse_file_record(0, std::move(bytes)));
  MftStart s;
  bool found = false;
  RecordAttributes attrs(rec);
  while (auto a = attrs.next()) {
    if (!*a) return unexpected(std::move(*a).error());
    Attribute& at = **a;
    if (at.type == kAttrAttributeList && !s.list) s.list = at;
    if (at.type == kAttrData && at.name.empty() && !found) {
      // The runs must begin at VCN 0, because record offsets are looked up from there and further
      // extents are only ever appended.
      if (!at.non_resident || at.lowest_vcn != 0) return ntfs_fail("MFT $DATA in record 0 is not its first extent");
      KD_TRY_ASSIGN(s.runs, decode_data_runs(at.run_list(), 0, UINT64_MAX / boot.cluster_size));
      s.data_size = at.data_size;
      s.initialized_size = at.initialized_size;
      s.data_attribute_id = at.id;
      found = true;
    }
  }
  if (!found) return ntfs_fail("MFT record 0 has no $DATA attribute");
  if (s.runs.empty()) return ntfs_fail("MFT $DATA has no data runs");
  // Set here from where the record was really read, which may be the mirror; the volume has no
  // runs yet to derive it from.
  rec.volume_offset = pos;
  s.record = std::move(rec);
  return s;
}

// The first VCN past the known runs. The last run decides, so the vector must stay in VCN order.
uint64_t runs_end_vcn(const std::vector<DataRun>& runs) { return runs.empty() ? 0 : runs.back().end_vcn(); }

}  // namespace

AttributeValue NtfsVolume::mft_value() const {
  return AttributeValue::non_resident(AttributeValue::Kind::NonResident, mft_runs_, mft_data_size_,
                                      mft_data_size_, runs_end_vcn(mft_runs_) * boot_.cluster_size,
                                      boot_.cluster_size, boot_.volume_size, false);
}

NtfsResult<void> NtfsVolume::check_record_in_mft(uint64_t n) const {
  if (n >= mft_record_count()) {
    return ntfs_fail("record " + std::to_string(n) + " is beyond the end of the MFT (" +
                     std::to_string(mft_record_count()) + " records)");
  }
  return {};
}

NtfsResult<std::vector<uint8_t>> NtfsVolume::read_record_bytes(const ByteReader& stream, uint64_t n) const {
  // Tested before the record number: without runs the record count is 0, and the range check would
  // hide the real reason.
  if (mft_runs_.empty()) {
    return ntfs_fail("record " + std::to_string(n) + " cannot be read: " + mft_problem_.value_or("no MFT"));
  }
  if (auto in = check_record_in_mft(n); !in) return unexpected(std::move(in).error());
  const uint64_t offset = n * boot_.file_record_size;
  // The data size can promise more records than the known runs hold. With 4096-byte clusters,
  // 1024-byte records and runs ending at VCN 10, record 39 ends at 40960 and passes, while record
  // 40 is refused.
  if (offset + boot_.file_record_size > runs_end_vcn(mft_runs_) * boot_.cluster_size) {
    return ntfs_fail("record " + std::to_string(n) + " lies in a part of the MFT that could not be located" +
                     (mft_problem_ ? " (" + *mft_problem_ + ")" : std::string()));
  }
  std::vector<uint8_t> bytes(boot_.file_record_size);
  auto r = read_mapped(stream, mft_runs_, boot_.cluster_size, boot_.volume_size, offset, bytes);
  if (!r) return ntfs_fail("record " + std::to_string(n) + " cannot be read: " + r.error().text());
  return bytes;
}

std::optional<uint64_t> NtfsVolume::record_volume_offset(uint64_t n) const {
  if (n >= mft_record_count()) return std::nullopt;
  const uint64_t offset = n * boot_.file_record_size;
  const DataRun* run = find_run(mft_runs_, offset / boot_.cluster_size);
  if (!run || run->sparse) return std::nullopt;
  // A record larger than a cluster can continue in another run and then has no single position.
  // Otherwise, with 4096-byte clusters and a run from VCN 0 at LCN 100, 1024-byte record 6 lies at
  // 409600 + 6144 = 415744.
  if (offset + boot_.file_record_size > run->end_vcn() * boot_.cluster_size) return std::nullopt;
  return run->lcn * boot_.cluster_size + (offset - run->vcn * boot_.cluster_size);
}

NtfsResult<FileRecord> NtfsVolume::parse_record(uint64_t n, std::vector<uint8_t> bytes) const {
  KD_TRY_ASSIGN(FileRecord rec, parse_file_record(n, std::move(bytes)));
  rec.volume_offset = record_volume_offset(n);
  return rec;
}

NtfsResult<FileRecord> NtfsVolume::read_record(const ByteReader& stream, uint64_t n) const {
  KD_TRY_ASSIGN(auto bytes, read_record_bytes(stream, n));
  return parse_record(n, std::move(bytes));
}

NtfsResult<std::array<uint8_t, 512>> read_ntfs_boot_sector(const ByteReader& stream) {
  std::array<uint8_t, 512> sector{};
  auto r = stream.read_exact_at(0, sector);
  if (!r) return ntfs_io_fail("reading the boot sector failed", r.error());
  return sector;
}

NtfsResult<NtfsVolume> open_ntfs_volume(const ByteReader& stream) {
  KD_TRY_ASSIGN(const auto sector, read_ntfs_boot_sector(stream));
  return open_ntfs_volume(stream, sector);
}

NtfsResult<NtfsVolume> open_ntfs_volume(const ByteReader& stream, std::span<const uint8_t> sector) {
  NtfsVolume v;
  KD_TRY_ASSIGN(v.boot_, parse_ntfs_boot_sector(sector));

  auto start = read_mft_start(stream, v.boot_, v.boot_.mft_lcn);
  if (!start) {
    auto mirror = read_mft_start(stream, v.boot_, v.boot_.mft_mirror_lcn);
    if (!mirror) {
      v.mft_problem_ = "the MFT cannot be located: " + start.error().text() + "; $MFTMirr: " + mirror.error().text();
      return v;
    }
    v.mft_from_mirror_ = true;
    // From here on both sources are handled alike.
    start = std::move(mirror);
  }
  v.mft_runs_ = std::move(start->runs);
  v.mft_data_size_ = start->data_size;
  v.mft_initialized_size_ = start->initialized_size;
  v.mft_record_ = std::move(start->record);
  if (!start->list) return v;

  // Follow the extents of $DATA kept in extension records.
  auto list_bytes = read_attribute_list_value(*start->list, stream, v.boot_.cluster_size, v.boot_.volume_size);
  if (!list_bytes) {
    v.mft_problem_ = "the MFT's attribute list cannot be read: " + list_bytes.error().text();
    return v;
  }
  auto list = parse_attribute_list(*list_bytes);
  std::vector<AttributeListEntry> extents;
  for (auto& e : list.entries) {
    // Record 0's own extent is already in mft_runs_, so its entries are left out.
    if (e.type == kAttrData && e.name.empty() && e.record_number() != 0) extents.push_back(std::move(e));
  }
  std::stable_sort(extents.begin(), extents.end(),
                   [](const auto& a, const auto& b) { return a.starting_vcn < b.starting_vcn; });
  for (const auto& e : extents) {
    const uint64_t end = runs_end_vcn(v.mft_runs_);
    if (e.starting_vcn < end) continue;  // already known (a duplicate entry)
    // Each caller breaks after this: the runs must stay gapless, so nothing behind a failed extent
    // can be appended.
    const auto fail = [&](const std::string& why) {
      v.mft_problem_ = "the MFT extent from cluster " + std::to_string(e.starting_vcn) + " in record " +
                       std::to_string(e.record_number()) + " cannot be followed: " + why;
    };
    if (e.starting_vcn > end) {
      fail("the extents before it are missing");
      break;
    }
    // Reads through the runs gathered so far, so this record must lie in an extent already
    // appended.
    auto rec = v.read_record(stream, e.record_number());
    if (!rec) {
      fail(rec.error().text());
      break;
    }
    // Guards against a record that now holds part of another file.
    if (rec->base_record_number() != 0) {
      fail("the record belongs to record " + std::to_string(rec->base_record_number()));
      break;
    }
    std::optional<Attribute> found;
    RecordAttributes attrs(*rec);
    while (auto a = attrs.next()) {
      // A damaged attribute ends the search with found still empty, which the next check reports.
      if (!*a) break;
      if ((*a)->type == kAttrData && (*a)->id == e.attribute_id && (*a)->non_resident) {
        found = std::move(**a);
        break;
      }
    }
    if (!found || found->lowest_vcn != e.starting_vcn) {
      fail("the record holds no matching $DATA extent");
      break;
    }
    auto runs = decode_data_runs(found->run_list(), found->lowest_vcn, UINT64_MAX / v.boot_.cluster_size);
    if (!runs) {
      fail(runs.error().text());
      break;
    }
    // Moves the end that the next entry's starting VCN is compared with.
    v.mft_runs_.insert(v.mft_runs_.end(), runs->begin(), runs->end());
  }
  // An extent's failure takes precedence. With list damage alone, the extents from the entries
  // that could be parsed stay in use.
  if (!v.mft_problem_ && list.error) v.mft_problem_ = "the MFT's attribute list is damaged: " + list.error->text();
  return v;
}

}  // namespace kd::ntfs
