/*
 * Keeps one record in two states: fixed up in place in the caller's buffer, and restorable to its
 * on-disk bytes from the saved stride ends. The accessors and append_on_disk read through that
 * buffer, so it must outlive their use.
 */
#include "ntfs_scan/mft_record.h"

#include "ntfs/file_record.h"
#include "ntfs/layout.h"

namespace kd {

using namespace ntfs;

void MftRecord::take(std::span<uint8_t> raw) {
  bytes_ = raw;
  const size_t strides = raw.size() / kUpdateSequenceStride;
  // Saved before the fix-ups overwrite them: a 1024-byte record with 512-byte strides keeps bytes
  // 510, 511, 1022 and 1023.
  replaced_.resize(2 * strides);
  for (size_t i = 0; i < strides; ++i) {
    replaced_[2 * i] = raw[(i + 1) * kUpdateSequenceStride - 2];
    replaced_[2 * i + 1] = raw[(i + 1) * kUpdateSequenceStride - 1];
  }
  const bool applied = raw.size() >= 48 && apply_update_sequence(raw).applied;
  header_ = check_record_header(raw, applied);
  if (header_) {
    own_.read(raw, *header_);
  } else {
    // The object is reused, so the previous record's attributes must not linger.
    own_.list.clear();
    own_.error = false;
    own_.has_attribute_list = false;
  }
}

void MftRecord::append_on_disk(std::vector<uint8_t>& out) const {
  const size_t at = out.size();
  out.insert(out.end(), bytes_.begin(), bytes_.end());
  for (size_t i = 0; 2 * i + 1 < replaced_.size(); ++i) {
    out[at + (i + 1) * kUpdateSequenceStride - 2] = replaced_[2 * i];
    out[at + (i + 1) * kUpdateSequenceStride - 1] = replaced_[2 * i + 1];
  }
}

std::vector<uint8_t> MftRecord::on_disk() const {
  std::vector<uint8_t> out;
  out.reserve(bytes_.size());
  append_on_disk(out);
  return out;
}

}  // namespace kd
