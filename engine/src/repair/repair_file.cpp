/*
 * Checks a recovered file by its kind and writes a repair back over it. The first pass takes the
 * kind from the requested name, reads the whole file into memory and hands the checked outcome to
 * apply_repair_outcome. The deferred pass does the same for a database together with its log and
 * is told whether a copy was kept before. Both work relative to an open folder descriptor, which
 * the path variants open first.
 */
#include "repair/repair_file.h"

#include <cstring>

#include "outfile/safe_write.h"
#include "repair/jpeg_repair.h"
#include "repair/pdf_repair.h"
#include "repair/sqlite_repair.h"
#include "repair/zip_repair.h"

namespace kd {
namespace {

// The new content keeps every old byte in place (only appends).
bool only_appends(std::span<const uint8_t> old_bytes, std::span<const uint8_t> new_bytes) {
  // The size test comes first so that memcmp stays inside the new bytes. An appended PDF trailer
  // passes; a trimmed JPEG fails for being shorter.
  return new_bytes.size() >= old_bytes.size() &&
         (old_bytes.empty() || std::memcmp(old_bytes.data(), new_bytes.data(), old_bytes.size()) == 0);
}

RepairOutcome check_by_kind(RepairKind kind, std::span<const uint8_t> bytes) {
  switch (kind) {
    case RepairKind::Zip: return check_zip(bytes);
    case RepairKind::Pdf: return check_pdf(bytes);
    case RepairKind::Jpeg: return check_jpeg(bytes);
    case RepairKind::Sqlite: return repair_sqlite(bytes);
  }
  return RepairOutcome::unchanged();
}

// A failed read becomes nullopt, which the callers answer with a note that has no text, leaving
// the file alone.
std::optional<std::vector<uint8_t>> read_bounded(int dirfd, std::string_view name) {
  auto bytes = outfile::read_file_at(dirfd, name, kMaxRepairFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

RepairNote apply_repair_outcome(int dirfd, std::string_view file_name, std::span<const uint8_t> old_bytes,
                                RepairOutcome outcome, bool original_kept) {
  RepairNote r;
  r.kept_original = original_kept;
  switch (outcome.kind) {
    case RepairOutcome::Kind::Unchanged: return r;
    case RepairOutcome::Kind::Damaged: r.note = "damaged: " + outcome.text; return r;
    case RepairOutcome::Kind::Repaired: break;
  }
  // A copy is kept only when the rewrite would lose old bytes and none exists yet, so an appended
  // marker costs no second file.
  const bool keep = !original_kept && !only_appends(old_bytes, outcome.bytes);
  auto replaced = outfile::replace_file_at(dirfd, file_name, outcome.bytes, keep);
  if (!replaced) {
    r.note = "repair not written (" + replaced.error().text() + "); the file is left as recovered";
    return r;
  }
  r.note = std::move(outcome.text);
  r.rewritten = true;
  r.kept_name = replaced->kept_name;
  if (replaced->kept_name) {
    r.kept_original = true;
    *r.note += "; the file as recovered is kept as " + *replaced->kept_name;
  }
  return r;
}

RepairNote repair_recovered_file_at(int dirfd, std::string_view file_name, std::string_view request_name) {
  // The requested name decides, as the output name may differ; a name of no known kind ends here
  // before the file is read.
  const auto kind = repair_kind_for_name(request_name);
  if (!kind) return {};
  auto bytes = read_bounded(dirfd, file_name);
  if (!bytes) return {};
  RepairOutcome outcome = check_by_kind(*kind, *bytes);
  return apply_repair_outcome(dirfd, file_name, *bytes, std::move(outcome), false);
}

RepairNote repair_recovered_file(const std::string& path, std::string_view request_name) {
  std::string folder, leaf;
  outfile::split_path(path, folder, leaf);
  auto dir = outfile::open_dir(folder);
  if (!dir || leaf.empty()) return {};
  return repair_recovered_file_at(dir->get(), leaf, request_name);
}

RepairNote repair_sqlite_with_wal_at(int dirfd, std::string_view file_name, bool original_kept,
                                     std::string_view given_wal_name) {
  RepairNote none;
  none.kept_original = original_kept;
  // Without this an empty name would lead to a log called "-wal".
  if (file_name.empty()) return none;
  std::string wal_name(given_wal_name);
  if (wal_name.empty()) wal_name = std::string(file_name) + "-wal";
  // Looking for the log first spares reading the database when there is nothing to replay.
  if (!outfile::entry_exists_at(dirfd, wal_name)) return none;
  auto db = read_bounded(dirfd, file_name);
  if (!db) return none;
  auto wal = read_bounded(dirfd, wal_name);
  if (!wal) return none;
  RepairOutcome outcome = repair_sqlite(*db, std::span<const uint8_t>(*wal));
  // The log is only read: it stays beside the database as it was recovered.
  RepairNote r = apply_repair_outcome(dirfd, file_name, *db, std::move(outcome), original_kept);
  r.wal_replayed = r.rewritten;
  return r;
}

RepairNote repair_sqlite_with_wal(const std::string& path, bool original_kept) {
  std::string folder, leaf;
  outfile::split_path(path, folder, leaf);
  auto dir = outfile::open_dir(folder);
  if (!dir) return {};
  return repair_sqlite_with_wal_at(dir->get(), leaf, original_kept);
}

}  // namespace kd
