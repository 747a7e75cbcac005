/*
 * Parses JSON into recovery requests: the list reader hands each array element to the
 * single-request reader, which gets the source variant through the first function.
 */
#include "recovery/recover_request.h"

namespace kd {

ReadResult<FileSource> read_file_source(const Json& v) {
  const auto names = file_source_names();
  KD_TRY_ASSIGN(const size_t index, read_variant_index_in(v, std::vector<std::string_view>(names.begin(), names.end())));
  // The cast holds only while the names are listed in the order of the FileSource enumerators,
  // counted from zero.
  return static_cast<FileSource>(index);
}

ReadResult<RecoverRequest> read_recover_request(const Json& v) {
  // Five is the length of the array form, so fields 5 to 7 can come only from an object.
  KD_TRY_ASSIGN(auto r, RecordReader::open(v, "RecoverRequest", 5));
  RecoverRequest out;
  KD_TRY_ASSIGN(out.source, r.field(0, "source", read_file_source));
  KD_TRY_ASSIGN(out.record_number, r.u64(1, "record_number"));
  KD_TRY_ASSIGN(out.name, r.text(2, "name"));
  KD_TRY_ASSIGN(out.path, r.text(3, "path"));
  KD_TRY_ASSIGN(out.size, r.u64(4, "size"));
  KD_TRY_ASSIGN(out.modified, r.optional(5, "modified", read_i64));
  KD_TRY_ASSIGN(out.accessed, r.optional(6, "accessed", read_i64));
  KD_TRY_ASSIGN(const std::optional<bool> guessed, r.optional(7, "first_letter_unknown", read_bool));
  out.first_letter_unknown = guessed.value_or(false);
  return out;
}

ReadResult<std::vector<RecoverRequest>> read_recover_requests(const Json& v) {
  return read_array(v, read_recover_request, kMaxRecoverFiles);
}

}  // namespace kd
