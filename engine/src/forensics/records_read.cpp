/*
 * Turns parsed JSON into the acquisition records. Each record reader opens its value with a name
 * and a field count, then takes the fields by index and key, as a record may come as an array or
 * an object. read_manifest_text is the entry for a whole manifest: it parses strictly, builds the
 * record and gives any fault a place in the text.
 */
#include "forensics/records_read.h"

#include "forensics/json_faults.h"

namespace kd::forensics {
namespace {

// More ranges than any manifest of ours can hold is not one of ours.
constexpr size_t kMaxRanges = 1u << 24;

}  // namespace

// The indexes are the places in the array form, so they must keep their order even if the keys are
// renamed.
ReadResult<CaseInfo> read_case_info(const Json& v) {
  // The array form may leave out the notes.
  if (v.is_array() && v.size() == 3) {
    // The value is const, so a copy is padded: ["7","ex","warrant"] becomes
    // ["7","ex","warrant",""]. With four elements the second call passes this test by, so it
    // recurses once at most.
    Json padded = v;
    padded.push_back("");
    return read_case_info(padded);
  }
  KD_TRY_ASSIGN(auto r, RecordReader::open(v, "CaseInfo", 4));
  CaseInfo c;
  KD_TRY_ASSIGN(c.case_number, r.text(0, "caseNumber"));
  KD_TRY_ASSIGN(c.examiner, r.text(1, "examiner"));
  KD_TRY_ASSIGN(c.legal_authority, r.text(2, "legalAuthority"));
  KD_TRY_ASSIGN(auto notes, r.optional(3, "notes", read_text));
  c.notes = notes.value_or("");
  return c;
}

ReadResult<UnreadableRange> read_unreadable_range(const Json& v) {
  KD_TRY_ASSIGN(auto r, RecordReader::open(v, "UnreadableRange", 3));
  UnreadableRange u;
  KD_TRY_ASSIGN(u.offset, r.u64(0, "offset"));
  KD_TRY_ASSIGN(u.length, r.u64(1, "length"));
  KD_TRY_ASSIGN(u.error, r.text(2, "error"));
  return u;
}

// The serial and both sector sizes are read as optional because manifest_json writes null for
// those it does not know.
ReadResult<SourceDisk> read_source_disk(const Json& v) {
  KD_TRY_ASSIGN(auto r, RecordReader::open(v, "SourceDisk", 5));
  SourceDisk d;
  KD_TRY_ASSIGN(d.model, r.text(0, "model"));
  KD_TRY_ASSIGN(d.serial, r.optional(1, "serial", read_text));
  KD_TRY_ASSIGN(d.size_bytes, r.u64(2, "sizeBytes"));
  KD_TRY_ASSIGN(d.logical_sector_size, r.optional(3, "logicalSectorSize", read_u32));
  KD_TRY_ASSIGN(d.physical_sector_size, r.optional(4, "physicalSectorSize", read_u32));
  return d;
}

ReadResult<ImageManifest> read_image_manifest(const Json& v) {
  // The count of 12 leaves out the three later keys read below, so manifests without them are
  // still accepted.
  KD_TRY_ASSIGN(auto r, RecordReader::open(v, "ImageManifest", 12));
  ImageManifest m;
  KD_TRY_ASSIGN(m.tool, r.text(0, "tool"));
  KD_TRY_ASSIGN(m.tool_version, r.text(1, "toolVersion"));
  KD_TRY_ASSIGN(m.case_info, r.field(2, "case", read_case_info));
  KD_TRY_ASSIGN(m.source, r.text(3, "source"));
  KD_TRY_ASSIGN(m.source_len, r.u64(4, "sourceLen"));
  KD_TRY_ASSIGN(m.image_path, r.text(5, "imagePath"));
  KD_TRY_ASSIGN(m.image_len, r.u64(6, "imageLen"));
  KD_TRY_ASSIGN(m.sha256, r.text(7, "sha256"));
  KD_TRY_ASSIGN(m.started_ms, r.u64(8, "startedMs"));
  KD_TRY_ASSIGN(m.finished_ms, r.u64(9, "finishedMs"));
  KD_TRY_ASSIGN(m.verified, r.boolean(10, "verified"));
  // The lambda supplies the limit of 16,777,216 ranges, as the field reader is handed the JSON
  // value alone.
  KD_TRY_ASSIGN(m.unreadable, r.field(11, "unreadable", [](const Json& a) {
                  return read_array(a, read_unreadable_range, kMaxRanges);
                }));
  // The disk record, the whole-disk mark and the backup boot sector are
  // additions of the object form only.
  if (v.is_object()) {
    // A null counts as a missing key here and for the two keys below: the member keeps its
    // default, which is also what the writer's left-out keys read back as.
    if (const auto it = v.find("sourceDisk"); it != v.end() && !it->is_null()) {
      KD_TRY_ASSIGN(m.source_disk, read_source_disk(*it));
    }
    if (const auto it = v.find("wholeDisk"); it != v.end() && !it->is_null()) {
      KD_TRY_ASSIGN(m.whole_disk, read_bool(*it));
    }
    if (const auto it = v.find("bootSectorBackup"); it != v.end() && !it->is_null()) {
      KD_TRY_ASSIGN(m.boot_sector_backup, read_u64(*it));
    }
  }
  return m;
}

// lostVolume is the one field that may be missing, yet it holds index 1, so destDir and case stay
// at 2 and 3.
ReadResult<AcquireRequest> read_acquire_request(const Json& v) {
  KD_TRY_ASSIGN(auto r, RecordReader::open(v, "AcquireRequest", 4));
  AcquireRequest q;
  KD_TRY_ASSIGN(q.volume_path, r.text(0, "volumePath"));
  KD_TRY_ASSIGN(q.lost_volume, r.optional(1, "lostVolume", deserialize_lost_volume_ref));
  KD_TRY_ASSIGN(q.dest_dir, r.text(2, "destDir"));
  KD_TRY_ASSIGN(q.case_info, r.field(3, "case", read_case_info));
  return q;
}

ReadResult<ImageManifest> read_manifest_text(std::string_view text) {
  auto doc = json_parse_strict(text);
  if (!doc) return unexpected(positioned_fault(doc.error(), text));
  auto m = read_image_manifest(*doc);
  // The parsed values carry no place in the text, so a missing or mistyped field is reported at
  // the end of the manifest, not where it stands.
  if (!m) return unexpected(at_end_of(m.error(), text));
  return m;
}

}  // namespace kd::forensics
