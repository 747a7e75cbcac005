/*
 * Reads a finished image again and holds it against its manifest and the case log. The manifest's
 * name gives the image's place; the log is then verified, the image hashed, both comparisons made
 * and the outcome appended to that same log. A mismatch is no error: it is logged and comes back
 * as false, while an unreadable manifest or image or a broken log ends the run with an error and
 * no new entry.
 */
#include "forensics/image_rehash.h"

#include <sys/stat.h>

#include "common/json_text.h"
#include "forensics/acquisition_trail.h"
#include "forensics/audit_log.h"
#include "forensics/case_paths.h"
#include "forensics/image_read_back.h"
#include "forensics/manifest_file.h"
#include "forensics/report.h"

namespace kd::forensics {
namespace {

constexpr std::string_view kManifestSuffix = ".manifest.json";

}  // namespace

Result<RehashOutcome> rehash_image(const std::filesystem::path& manifest_path,
                                   const std::function<void(uint64_t, uint64_t)>& progress) {
  const std::string name = manifest_path.filename().string();
  // A bare ".manifest.json" is refused too, since cutting the suffix would leave no image name;
  // "disk.img.manifest.json" gives "disk.img" in the same directory.
  if (name.size() <= kManifestSuffix.size() || !name.ends_with(kManifestSuffix)) {
    return unexpected(EngineError(
        "a manifest is named after its image with \".manifest.json\" added: " + path_text(manifest_path),
        ErrorCode::InvalidArgument));
  }
  KD_TRY_ASSIGN(ImageManifest m, read_manifest_file(manifest_path));
  std::filesystem::path image = manifest_path;
  image.replace_filename(name.substr(0, name.size() - kManifestSuffix.size()));

  // The log first: a broken one takes no entry, so nothing is read for nothing.
  const std::filesystem::path log_path = manifest_path.parent_path() / kAuditLogName;
  auto log = open_audit_log(log_path);
  if (!log) return unexpected(EngineError::plain(log.error()));
  auto check = verify_audit_log(log_path);
  if (!check) return unexpected(EngineError::plain(check.error()));
  if (check->broken) {
    return unexpected(
        EngineError("the case log is broken at entry " + std::to_string(check->broken->seq), ErrorCode::Unreadable));
  }

  RehashOutcome out;
  out.image_path = path_text(image);
  struct stat st {};
  // A failed stat only makes the total 0 for the progress calls; whether the image can be read is
  // left to hash_image_file.
  const uint64_t total = ::stat(image.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  auto back = hash_image_file(image, [&](uint64_t done) {
    if (progress) progress(done, total);
  });
  if (!back) return unexpected(EngineError::plain(back.error()).prefixed("cannot read the image " + out.image_path + ": "));
  // The closing call passes the length really read as both numbers, so done equals total at the
  // end even if stat failed.
  if (progress) progress(back->length, back->length);
  out.length = back->length;
  out.sha256 = back->sha256;
  out.manifest_sha256 = m.sha256;
  // Paths are compared as text, so an image moved along with its manifest gives false even when
  // hash and length agree.
  out.manifest_match = m.image_path == out.image_path && m.sha256 == out.sha256 && m.image_len == out.length;

  const AcquisitionEntries a = find_acquisition(check->entries, out.image_path);
  if (a.done) {
    const auto done_sha = detail_value(a.done->detail, "sha256");
    // An entry without a sha256 detail gives an empty text here, which equals no 64-digit hash, so
    // log_match becomes false rather than staying unset.
    out.log_sha256 = done_sha ? std::string(*done_sha) : std::string();
    const auto logged_len = a.verify ? detail_value(a.verify->detail, "length") : std::nullopt;
    // The length counts only where a verify entry logged one, and is compared as decimal text.
    out.log_match = *out.log_sha256 == out.sha256 && (!logged_len || *logged_len == std::to_string(out.length));
  }
  auto e = append_audit_entry(*log, "image.rehash",
                              rehash_detail(out.sha256, out.length, out.manifest_match, out.log_match, out.image_path));
  if (!e) return unexpected(EngineError::plain(e.error()).prefixed("cannot append to the case audit log: "));
  out.entry = e->seq;
  return out;
}

std::string rehash_json(const RehashOutcome& r) {
  OrderedJson j;
  j["imagePath"] = r.image_path;
  j["length"] = r.length;
  j["sha256"] = r.sha256;
  j["manifestSha256"] = r.manifest_sha256;
  j["manifestMatch"] = r.manifest_match;
  j["logSha256"] = r.log_sha256 ? OrderedJson(*r.log_sha256) : OrderedJson(nullptr);
  j["logMatch"] = r.log_match ? OrderedJson(*r.log_match) : OrderedJson(nullptr);
  j["entry"] = r.entry;
  return json_dump(j);
}

}  // namespace kd::forensics
