/*
 * Turns the index allocation of a directory into byte ranges on the device and reads those ranges
 * on background threads, ahead of the index pass. Ranges queue up in items_ in the order of add();
 * threads claim them through next_, fill buffers from a limited pool, and copy() hands the bytes
 * to the pass. One mutex guards the shared state and changed_ signals its changes. Buffers of
 * finished ranges go back to the pool through release_below(), so the pass has to call it as it
 * moves on. Whatever was not read ahead goes to the fallback reader of Stream.
 */
#include "ntfs_scan/index_read_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "ntfs/index.h"
#include "ntfs/layout.h"
#include "ntfs/record_view.h"
#include "device/direct_reads.h"

namespace kd {

using namespace ntfs;

namespace {

// Aligned for direct reads. Memory from here must go back through free_aligned, since the aligned
// new and delete have to match.
uint8_t* aligned_bytes(size_t n) {
  return static_cast<uint8_t*>(::operator new(n, std::align_val_t{kDirectAlignment}));
}
void free_aligned(uint8_t* p) { ::operator delete(p, std::align_val_t{kDirectAlignment}); }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The result points into own.list and is valid only as long as that list; null if there is no such
// attribute.
const AttributeRef* find_i30(const OwnAttributes& own, uint32_t type) {
  for (const AttributeRef& a : own.list) {
    if (a.type == type && a.has_name(kIndexNameI30)) return &a;
  }
  return nullptr;
}

}  // namespace

// An empty result is not an error: it means that nothing is read ahead and the pass reads the
// directory itself.
std::vector<IndexReadAhead::Range> index_allocation_ranges(const NtfsVolume& volume, const MftRecord& record) {
  std::vector<IndexReadAhead::Range> out;
  if (!record.header() || !record.header()->is_directory()) return out;
  const OwnAttributes& own = record.attributes();
  // With an attribute list, parts of the index may lie in other records, which are not at hand
  // here.
  if (own.has_attribute_list) return out;
  // The root: resident, at least 32 bytes, a large index, a block size the
  // pass reads.
  const AttributeRef* root = find_i30(own, kAttrIndexRoot);
  if (!root) return out;
  const auto v = root->resident_value();
  if (!v || v->size() < 32) return out;
  const uint64_t entries_offset = le32(*v, 16);
  const uint64_t index_length = le32(*v, 20);
  // Both lengths count from the node header at offset 16 of the value, hence the + 16. Bit 0 of
  // byte 28 tells that the index has blocks outside the root.
  if (!(entries_offset + 16 < v->size()) || index_length + 16 > v->size() || ((*v)[28] & 1) == 0) return out;
  const uint64_t block_size = le32(*v, 8);
  if (block_size < 40 || block_size > kMaxIndexBlockBytes) return out;
  // The allocation: the first extent, in the record itself, with runs
  // that decode.
  const AttributeRef* alloc = find_i30(own, kAttrIndexAllocation);
  if (!alloc || !alloc->non_resident || alloc->lowest_vcn() != 0) return out;
  const uint64_t cluster = volume.cluster_size();
  std::vector<DataRun> runs;
  if (!decode_data_runs_into(alloc->run_list(), 0, UINT64_MAX / cluster, runs)) return out;
  const uint64_t data_size = le64(alloc->bytes, 48);
  const uint64_t initialized = std::min(le64(alloc->bytes, 56), data_size);
  const bool compressed = (le16(alloc->bytes, 12) & kAttrFlagCompressed) != 0;
  uint64_t mapped = 0;
  // Saturates so that an overflowing product cannot wrap to a small number; the minimum below then
  // cuts it to a sane length.
  for (const DataRun& r : runs) mapped = std::max(mapped, saturating_mul(r.end_vcn(), cluster));
  const uint64_t length = std::min({data_size, mapped, volume.volume_size()});
  // Drops a trailing partial block: 10,000 bytes with 4,096-byte blocks give 8,192.
  const uint64_t blocks_end = length / block_size * block_size;
  // Bytes past the initialised size read as zeros, not from the volume.
  const uint64_t stored_end = std::min(blocks_end, compressed ? data_size : initialized);
  const uint64_t piece = std::max<uint64_t>(kIndexPieceBytes / block_size, 1) * block_size;
  for (uint64_t p = 0; p < stored_end; p += piece) {
    const uint64_t end = std::min(p + piece, stored_end);
    // A piece that spans several runs gives one range per run. With 4,096-byte clusters, clusters
    // 0-1 at LCN 100 and 2-3 at LCN 50 become 8,192 bytes at 409,600 and 8,192 bytes at 204,800.
    for (const DataRun& r : runs) {
      if (r.sparse) continue;
      const uint64_t run_start = r.vcn * cluster, run_end = r.end_vcn() * cluster;
      const uint64_t a = std::max(p, run_start), b = std::min(end, run_end);
      if (a >= b) continue;
      const uint64_t pos = r.lcn * cluster + (a - run_start);
      // Compares by subtraction, because pos plus a length could overflow.
      if (pos > volume.volume_size() || b - a > volume.volume_size() - pos) continue;
      out.push_back({pos, b - a});
    }
  }
  return out;
}

IndexReadAhead::IndexReadAhead(const CachedDeviceReader& device, size_t threads, size_t max_buffers)
    : device_(device), max_buffers_(std::max<size_t>(max_buffers, 1)) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
}

IndexReadAhead::~IndexReadAhead() {
  {
    // Set under the lock, so that a thread between its check of stop_ and its wait cannot miss the
    // wake-up. A read in progress is finished before its thread can be joined.
    MutexLock lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

// Directories must be added in ascending order, since release_below() stops at the first one not
// below its limit. Threads keep references to items while unlocked, so growing items_ must not
// move its elements.
void IndexReadAhead::add(uint64_t directory, std::span<const Range> ranges) {
  {
    MutexLock lock(mutex_);
    for (const Range& r : ranges) {
      if (items_.size() >= kMaxRanges) break;
      // A range longer than one buffer could not be held; it is left to the fallback.
      if (r.length == 0 || r.length > kIndexPieceBytes) continue;
      Item& item = items_.emplace_back();
      item.directory = directory;
      item.range = r;
      // Two ranges at one offset (a damaged volume): only the first is read.
      if (!by_offset_.emplace(r.offset, items_.size() - 1).second) item.state = State::Dropped;
    }
  }
  changed_.notify_all();
}

// Needs the mutex. While a thread is reading into the buffer it cannot be reused, so the item is
// only marked and run() gives the buffer back afterwards.
void IndexReadAhead::drop(Item& item) {
  if (item.state == State::Reading) {
    item.drop_after_read = true;
    return;
  }
  if (item.state == State::Done) free_.push_back(std::exchange(item.bytes, nullptr));
  if (item.state != State::Dropped) forget(item);
  item.state = State::Dropped;
}

void IndexReadAhead::forget(const Item& item) {
  auto it = by_offset_.find(item.range.offset);
  // Of two items at one offset only the first is in the map; the comparison keeps the other from
  // erasing its entry.
  if (it != by_offset_.end() && &items_[it->second] == &item) by_offset_.erase(it);
}

// Needs the mutex. Also moves next_ past items no longer pending, so that on true next_ is the
// item to read.
bool IndexReadAhead::can_start() {
  while (next_ < items_.size() && items_[next_].state != State::Pending) ++next_;
  return next_ < items_.size() && (!free_.empty() || buffers_.size() < max_buffers_);
}

// Pending ranges with no buffer left count as idle: they cannot start until a release, and waiting
// for them would not end.
bool IndexReadAhead::idle() const {
  for (size_t i = released_; i < items_.size(); ++i) {
    if (items_[i].state == State::Reading) return false;
    if (items_[i].state == State::Pending && (!free_.empty() || buffers_.size() < max_buffers_)) return false;
  }
  return true;
}

void IndexReadAhead::release_below(uint64_t directory) {
  {
    MutexLock lock(mutex_);
    while (released_ < items_.size() && items_[released_].directory < directory) drop(items_[released_++]);
    next_ = std::max(next_, released_);
  }
  changed_.notify_all();
}

void IndexReadAhead::run() {
  const DirectReads reads(device_);
  // Held but while a range is read.
  mutex_.lock();
  for (;;) {
    while (!stop_ && !can_start()) changed_.wait(mutex_);
    if (stop_) break;
    Item& item = items_[next_++];
    // can_start() has ensured that the pool may still grow when no buffer is free.
    if (free_.empty()) {
      buffers_.push_back({aligned_bytes(kIndexPieceBytes), free_aligned});
      free_.push_back(buffers_.back().get());
    }
    item.bytes = free_.back();
    free_.pop_back();
    item.state = State::Reading;
    const auto out = std::span<uint8_t>(item.bytes, static_cast<size_t>(item.range.length));
    const uint64_t offset = item.range.offset;
    // Unlocked during the read so that copies and other threads go on; the Reading state protects
    // the buffer meanwhile.
    mutex_.unlock();
    const bool ok = reads.read_exact_at(offset, out).has_value();
    mutex_.lock();
    if (ok) bytes_read_ += out.size();
    if (ok && !item.drop_after_read) {
      item.state = State::Done;
    } else {
      free_.push_back(std::exchange(item.bytes, nullptr));
      item.state = item.drop_after_read ? State::Dropped : State::Failed;
      if (item.state == State::Dropped) forget(item);
    }
    changed_.notify_all();
  }
  mutex_.unlock();
}

bool IndexReadAhead::copy(uint64_t offset, std::span<uint8_t> out) {
  MutexLock lock(mutex_);
  // Finds the last range starting at or before offset. With ranges at 4,096 and 16,384, offset
  // 8,192 selects the first.
  auto it = by_offset_.upper_bound(offset);
  if (it == by_offset_.begin()) return false;
  Item& item = items_[std::prev(it)->second];
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (offset - item.range.offset > item.range.length || out.size() > item.range.length - (offset - item.range.offset)) {
    return false;
  }
  if (item.state == State::Pending) {
    // Not started: the pass is ahead of the threads and reads it itself.
    drop(item);
    return false;
  }
  while (item.state == State::Reading) changed_.wait(mutex_);
  if (item.state != State::Done) return false;
  // Copied under the mutex, so that release_below() cannot hand the buffer to another read midway.
  // The buffer stays with the item for further blocks of the range.
  std::memcpy(out.data(), item.bytes + (offset - item.range.offset), out.size());
  ++served_;
  return true;
}

uint64_t IndexReadAhead::served() const {
  MutexLock lock(mutex_);
  return served_;
}

void IndexReadAhead::wait_until_idle() const {
  MutexLock lock(mutex_);
  while (!idle()) changed_.wait(mutex_);
}

uint64_t IndexReadAhead::bytes_read() const {
  MutexLock lock(mutex_);
  return bytes_read_;
}

// copy() serves the whole request or nothing. A failed read-ahead is thus never reported here; the
// fallback reads again and its result counts.
IoResult<size_t> IndexReadAhead::Stream::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (buf.empty()) return size_t{0};
  if (ahead_.copy(offset, buf)) return buf.size();
  return fallback_.read_at(offset, buf);
}

}  // namespace kd
