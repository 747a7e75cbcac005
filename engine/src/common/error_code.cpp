/*
 * Maps error codes to wire names and back through one constant table. Looking up a name indexes
 * the table by the code's number, while the reverse scans it; the compile-time check on row order
 * is what makes the indexing valid.
 */
#include "common/error_code.h"

#include <array>
#include <utility>

namespace kd {
namespace {

constexpr std::array<std::pair<ErrorCode, std::string_view>, 16> kNames = {{
    {ErrorCode::Failed, "failed"},
    {ErrorCode::Cancelled, "cancelled"},
    {ErrorCode::InvalidArgument, "invalid_argument"},
    {ErrorCode::NotFound, "not_found"},
    {ErrorCode::Unreadable, "unreadable"},
    {ErrorCode::IoFailed, "io_failed"},
    {ErrorCode::OutOfSpace, "out_of_space"},
    {ErrorCode::Refused, "refused"},
    {ErrorCode::Unsupported, "unsupported"},
    {ErrorCode::KeyringUnavailable, "keyring_unavailable"},
    {ErrorCode::SourceLengthUnknown, "source_length_unknown"},
    {ErrorCode::DestinationOnSource, "destination_on_source_medium"},
    {ErrorCode::SameVolumeUnconfirmed, "same_volume_confirmation_required"},
    {ErrorCode::CaseNumberRequired, "case_number_required"},
    {ErrorCode::ExaminerRequired, "examiner_required"},
    {ErrorCode::LegalAuthorityRequired, "legal_authority_required"},
}};

// Derived from the table at compile time, so the list of codes cannot drift from the names.
constexpr std::array<ErrorCode, kNames.size()> kCodes = [] {
  std::array<ErrorCode, kNames.size()> out{};
  for (size_t i = 0; i < kNames.size(); ++i) out[i] = kNames[i].first;
  return out;
}();

// The table is in declaration order, so a code is its own index.
static_assert([] {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (static_cast<size_t>(kNames[i].first) != i) return false;
  }
  // Ties the table's length to the last code: 15 + 1 must equal 16 rows.
  return static_cast<size_t>(ErrorCode::LegalAuthorityRequired) + 1 == kNames.size();
}());

}  // namespace

std::span<const ErrorCode> all_error_codes() { return kCodes; }

std::string_view error_code_name(ErrorCode code) {
  const auto i = static_cast<size_t>(code);
  // A number beyond the table, such as one cast from an integer, reads as "failed" instead of
  // indexing past the end.
  return i < kNames.size() ? kNames[i].second : kNames[0].second;
}

std::optional<ErrorCode> error_code_from_name(std::string_view name) {
  for (const auto& [code, n] : kNames) {
    if (n == name) return code;
  }
  return std::nullopt;
}

}  // namespace kd
