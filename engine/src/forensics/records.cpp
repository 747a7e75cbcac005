/*
 * Builds the JSON of a manifest once and writes it in two forms, indented for the file and compact
 * for the command answer, so both carry the same keys. The progress payload is put together as
 * plain text.
 */
#include "forensics/records.h"

#include "common/json_text.h"

namespace kd::forensics {
namespace {

// Keys appear in the order they are assigned, so moving a line changes the written manifest.
OrderedJson manifest_json(const ImageManifest& m) {
  OrderedJson c;
  c["caseNumber"] = m.case_info.case_number;
  c["examiner"] = m.case_info.examiner;
  c["legalAuthority"] = m.case_info.legal_authority;
  c["notes"] = m.case_info.notes;
  OrderedJson ranges = OrderedJson::array();
  for (const auto& r : m.unreadable) {
    OrderedJson o;
    o["offset"] = r.offset;
    o["length"] = r.length;
    o["error"] = r.error;
    ranges.push_back(std::move(o));
  }
  OrderedJson j;
  j["tool"] = m.tool;
  j["toolVersion"] = m.tool_version;
  j["case"] = std::move(c);
  j["source"] = m.source;
  j["sourceLen"] = m.source_len;
  j["imagePath"] = m.image_path;
  j["imageLen"] = m.image_len;
  j["sha256"] = m.sha256;
  j["startedMs"] = m.started_ms;
  j["finishedMs"] = m.finished_ms;
  j["verified"] = m.verified;
  j["unreadable"] = std::move(ranges);
  if (m.source_disk) {
    const SourceDisk& d = *m.source_disk;
    OrderedJson o;
    o["model"] = d.model;
    // Inside the disk record an unknown value is written as null and its key stays, unlike the
    // optional keys of the manifest itself, which are left out.
    o["serial"] = d.serial ? OrderedJson(*d.serial) : OrderedJson(nullptr);
    o["sizeBytes"] = d.size_bytes;
    o["logicalSectorSize"] = d.logical_sector_size ? OrderedJson(*d.logical_sector_size) : OrderedJson(nullptr);
    o["physicalSectorSize"] = d.physical_sector_size ? OrderedJson(*d.physical_sector_size) : OrderedJson(nullptr);
    j["sourceDisk"] = std::move(o);
  }
  if (m.whole_disk) j["wholeDisk"] = true;
  if (m.boot_sector_backup) j["bootSectorBackup"] = *m.boot_sector_backup;
  return j;
}

}  // namespace

std::string manifest_file_text(const ImageManifest& m) {
  // The replace handler writes U+FFFD for bytes that are not UTF-8, where the default would throw.
  // The file therefore stays valid UTF-8, which read_manifest_file demands.
  return manifest_json(m).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string manifest_compact_json(const ImageManifest& m) { return json_dump(manifest_json(m)); }

EngineError acquisition_cancelled() { return EngineError(kAcquisitionCancelled, ErrorCode::Cancelled); }

std::string progress_json(uint64_t done, uint64_t total, std::string_view pass, uint64_t retry_bytes) {
  // pass goes in unescaped, so it must hold no quote, backslash or control character. For 512 of
  // 1024 bytes in the default pass the result is
  // {"done":512,"total":1024,"pass":"copy","retryBytes":0}.
  return "{\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) + ",\"pass\":\"" +
         std::string(pass) + "\",\"retryBytes\":" + std::to_string(retry_bytes) + "}";
}

}  // namespace kd::forensics
