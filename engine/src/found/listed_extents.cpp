/*
 * Packs each file's source and record number into one 64-bit word, so that sorting, duplicate
 * removal and lookup compare plain integers. add() takes files in any order and clears the sealed
 * mark, seal() sorts them and drops repeats, and find() then uses a binary search. A file added
 * after seal() makes find() give nothing until seal() runs again.
 */
#include "found/listed_extents.h"

#include "found/scan_entry.h"

#include <algorithm>
#include <tuple>

namespace kd {
namespace {

// Source 2 with record 5 packs to 0x0200000000000005; the shift gives the 2 back and the mask the
// 5.
constexpr unsigned kSourceShift = 56;
constexpr uint64_t kRecordMask = (uint64_t{1} << kSourceShift) - 1;

}  // namespace

void ListedExtents::add(uint64_t offset, uint64_t length, FileSource source, uint64_t record_number) {
  // A record number above the mask would spill into the source bits and read back as another file.
  if (length == 0 || record_number > kRecordMask) return;
  records_.push_back({offset, length, (uint64_t{static_cast<uint8_t>(source)} << kSourceShift) | record_number});
  sealed_ = false;
}

void ListedExtents::seal() {
  if (sealed_) return;
  std::sort(records_.begin(), records_.end(), [](const Record& a, const Record& b) {
    return std::tie(a.offset, a.length, a.source_and_record) < std::tie(b.offset, b.length, b.source_and_record);
  });
  // unique drops only equal neighbours, so it depends on the sort by all three fields above.
  records_.erase(std::unique(records_.begin(), records_.end(),
                             [](const Record& a, const Record& b) {
                               return a.offset == b.offset && a.length == b.length &&
                                      a.source_and_record == b.source_and_record;
                             }),
                 records_.end());
  records_.shrink_to_fit();
  sealed_ = true;
}

void ListedExtents::each(const std::function<void(uint64_t offset, const ListedFileRef& file)>& f) const {
  for (const Record& r : records_) {
    f(r.offset, {static_cast<FileSource>(r.source_and_record >> kSourceShift), r.source_and_record & kRecordMask, r.length});
  }
}

void ListedExtents::find(uint64_t offset, uint64_t length, std::vector<ListedFileRef>& out) const {
  if (!sealed_) return;
  // The key leaves out the packed word, so the search lands on the first file of this run and the
  // loop takes the others.
  auto it = std::lower_bound(records_.begin(), records_.end(), std::pair{offset, length},
                             [](const Record& r, const std::pair<uint64_t, uint64_t>& key) {
                               return std::tie(r.offset, r.length) < std::tie(key.first, key.second);
                             });
  for (; it != records_.end() && it->offset == offset && it->length == length; ++it) {
    out.push_back({static_cast<FileSource>(it->source_and_record >> kSourceShift), it->source_and_record & kRecordMask,
                   length});
  }
}

}  // namespace kd
