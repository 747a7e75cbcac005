#include "ntfs_scan/ntfs_file_system.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/quoted_text.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/file_name.h"
#include "ntfs/layout.h"
#include "ntfs/stream_content.h"
#include "ntfs_scan/mft_pass.h"
#include "ntfs_scan/ntfs_phases.h"
#include "ntfs_scan/ntfs_usage.h"
#include "ntfs_scan/scan_context.h"

namespace kd {
namespace {

EngineError ntfs_error(std::string detail) { return EngineError::ntfs(std::move(detail)); }

}  // namespace

Expected<ScanPassesResult, std::string> NtfsFileSystem::run_scan_passes(EventSink& sink, const ScanOptions& options,
                                                                        const CancelFlag& cancel) {
  NtfsScanPhases phases = ntfs_scan_phases();
  phases.keep_listed = options.deep_scan;
  return run_ntfs_scan_passes(sink, volume_, stream_, cancel, options.trim_enabled, phases, options.include_existing);
}

CarveLayout NtfsFileSystem::carve_layout() { return ntfs_carve_layout(volume_, stream_); }

Result<void> NtfsFileSystem::check_records_readable() {
  KD_TRY(open_ntfs_scan(volume_, stream_));
  return {};
}

Result<void> NtfsFileSystem::check_file_in_range(const FoundFileRef& file) {
  if (auto in = volume_.check_record_in_mft(file.record_number); !in) return unexpected(ntfs_error(in.error().text()));
  return {};
}

Result<uint64_t> NtfsFileSystem::read_file(const FoundFileRef& file, uint64_t limit, const ByteSink& sink) {
  const uint64_t n = file.record_number;
  auto record = volume_.read_record(stream_, n);
  if (!record) return unexpected(ntfs_error(record.error().text()));
  if (record->is_directory()) return unexpected(ntfs_error("cannot recover a directory as file data"));

  const ntfs::AttributeWalk walk = ntfs::walk_attributes(volume_, stream_, *record);
  // The name the scan shows (Win32-and-DOS, else the first of any namespace)
  // is the one quoted; the file matches when its name equals any of the
  // record's names, so a file with separate Win32 and DOS names is found by
  // either.  Names read before a damaged part of the walk (an attribute list
  // cut short) still count: the data is then read as far as it is mapped.
  std::optional<std::string> found, first_name;
  bool matches = false;
  for (const ntfs::Attribute& a : walk.attributes) {
    if (a.type != ntfs::kAttrFileName || a.non_resident) continue;
    auto value = a.resident_value();
    if (!value) continue;
    auto fname = ntfs::parse_file_name(*value);
    if (!fname) continue;
    const std::string name = fname->name_utf8();
    if (!first_name) first_name = name;
    if (!found && fname->name_space == ntfs::kNamespaceWin32AndDos) found = name;
    if (!file.name.empty() && name == file.name) matches = true;
  }
  if (!found) found = first_name;
  if (!found || !matches) {
    return unexpected(ntfs_error("record " + std::to_string(n) + " no longer holds the expected file (wanted " +
                                 quoted_text(file.name) + ", found " +
                                 (found ? "Some(" + quoted_text(*found) + ")" : std::string("None")) +
                                 ") — its MFT slot has been reused since this entry was found, so its data can "
                                 "no longer be recovered safely"));
  }

  const ntfs::Attribute* data = walk.find(ntfs::kAttrData);
  if (!data) {
    if (walk.error) return unexpected(ntfs_error(walk.error->text()));
    return unexpected(ntfs_error("record has no " + quoted_text("") + " $DATA stream"));
  }
  auto content = ntfs::StreamContent::open(volume_, walk, *data);
  if (!content) return unexpected(ntfs_error(content.error().text()));

  // Compressed streams are decoded unit by unit (raw and sparse units
  // included) by the reader; every piece is delivered as soon as it is read.
  // One buffer for every file read, grown to the largest piece asked for: a
  // small file takes a piece of its own size, and nothing is allocated or
  // cleared per file.
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>({kFileReadPiece, limit, std::max<uint64_t>(content->length(), 1)}));
  if (scratch_.size() < want) scratch_.resize(want);
  const std::span<uint8_t> buf(scratch_.data(), want);
  uint64_t done = 0;
  while (done < limit) {
    const std::span<uint8_t> piece(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - done)));
    auto got = content->read(stream_, piece);
    if (!got) return unexpected(ntfs_error(got.error().text()));
    if (*got == 0) break;
    if (auto w = sink(piece.first(*got)); !w) return unexpected(EngineError::io(std::move(w).error()));
    done += *got;
  }
  return done;
}

void NtfsFileSystem::read_ahead_ranges(const FoundFileRef& file, uint64_t limit, ReadAhead what,
                                       std::vector<VolumeRange>& out) {
  if (what == ReadAhead::Locations) {
    if (auto at = volume_.record_volume_offset(file.record_number)) {
      out.push_back({*at, volume_.file_record_size()});
    }
    return;
  }
  auto record = volume_.read_record(stream_, file.record_number);
  if (!record || record->is_directory()) return;
  ntfs::RecordAttributes attributes(*record);
  while (auto a = attributes.next()) {
    if (!*a) return;
    const ntfs::Attribute& attr = **a;
    if (attr.type != ntfs::kAttrData || !attr.name.empty()) continue;
    if (!attr.non_resident || attr.lowest_vcn != 0) return;
    const uint64_t cs = volume_.cluster_size();
    if (cs == 0 || !ntfs::decode_data_runs_into(attr.run_list(), 0, UINT64_MAX / cs, runs_)) return;
    uint64_t left = std::min(limit, attr.data_size);
    for (const ntfs::DataRun& r : runs_) {
      if (left == 0) break;
      const uint64_t n = std::min(left, r.byte_length(cs));
      if (!r.sparse) out.push_back({r.byte_position(cs), n});
      left -= n;
    }
    return;
  }
}

VolumeUsage NtfsFileSystem::usage() { return read_ntfs_usage(volume_, stream_); }

Result<BootSector> probe_ntfs_file_system(const ByteReader& stream) {
  auto sector = ntfs::read_ntfs_boot_sector(stream);
  if (!sector) return unexpected(ntfs_error(sector.error().text()));
  auto primary = ntfs::parse_ntfs_boot_sector(*sector);
  if (primary) {
    BootSector boot;
    boot.bytes = *sector;
    return boot;
  }
  // The copy in the volume's last sector, for each sector size: the copy
  // must say that its volume ends right before it.
  const uint64_t length = stream.length();
  for (const uint64_t sector_size : {512u, 1024u, 2048u, 4096u}) {
    if (length < 2 * sector_size) break;
    BootSector copy;
    copy.offset = length - sector_size;
    if (!stream.read_exact_at(copy.offset, copy.bytes)) continue;
    if (ntfs::ntfs_backup_offset(copy.bytes) != copy.offset) continue;
    const auto boot = ntfs::parse_ntfs_boot_sector(copy.bytes);
    if (!boot || boot->bytes_per_sector != sector_size) continue;
    return copy;
  }
  return unexpected(ntfs_error(primary.error().text()));
}

Result<std::unique_ptr<FileSystem>> open_ntfs_file_system(const ByteReader& stream, const BootSector& boot) {
  auto volume = ntfs::open_ntfs_volume(stream, boot.bytes);
  if (!volume) return unexpected(ntfs_error(volume.error().text()));
  return std::unique_ptr<FileSystem>(std::make_unique<NtfsFileSystem>(stream, std::move(*volume)));
}

ntfs::NtfsResult<ntfs::NtfsVolume> open_ntfs_volume_with_backup(const ByteReader& stream) {
  if (auto boot = probe_ntfs_file_system(stream); boot && boot->from_backup()) {
    return ntfs::open_ntfs_volume(stream, boot->bytes);
  }
  return ntfs::open_ntfs_volume(stream);
}

std::optional<uint64_t> ntfs_backup_volume_start(const ByteReader& disk, uint64_t offset,
                                                 std::span<const uint8_t> sector) {
  const auto back = ntfs::ntfs_backup_offset(sector);
  if (!back || offset < *back) return std::nullopt;
  const uint64_t start = offset - *back;
  if (!ntfs::ntfs_mft_at(disk, start, sector) || ntfs::ntfs_mft_at(disk, offset, sector)) return std::nullopt;
  return start;
}

}  // namespace kd
