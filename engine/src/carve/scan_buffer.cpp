#include "carve/scan_buffer.h"

#include "carve/formats.h"
#include "device/direct_reads.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace kd {

std::optional<MemoryGate::Size> MemoryGate::acquire(Size size, const CancelFlag& cancel) {
  MutexLock lock(mu_);
  for (;;) {
    // A medium store may take a large permission that nobody holds: the
    // bound on memory is the same.
    if (size == Size::Medium && medium_taken_ < kMediumHolders) {
      ++medium_taken_;
      return Size::Medium;
    }
    if (large_taken_ < kLargeHolders) {
      ++large_taken_;
      return Size::Large;
    }
    if (is_cancelled(cancel)) return std::nullopt;
    freed_.wait_for(mu_, std::chrono::milliseconds(20));
  }
}

void MemoryGate::release(Size size) {
  {
    MutexLock lock(mu_);
    if (size == Size::Large) {
      --large_taken_;
    } else {
      --medium_taken_;
    }
  }
  freed_.notify_all();
}

// The thread of read_ahead(): one read at a time, handed over and given
// back under the lock; the bytes land in the store's tail, which the
// worker leaves alone until it has settled the read.
struct ScanBuffer::Ahead {
  explicit Ahead(const ByteReader& r) : reader(r) {}
  ~Ahead() {
    {
      MutexLock lock(mu);
      quit = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
  void run() {
    for (;;) {
      uint64_t offset = 0;
      uint8_t* dst = nullptr;
      size_t length = 0;
      {
        MutexLock lock(mu);
        while (!quit && state != State::Asked) changed.wait(mu);
        if (quit) return;
        offset = job_offset;
        dst = job_dst;
        length = job_length;
      }
      size_t got = 0;
      while (got < length) {
        auto n = reader.read_at(offset + got, std::span<uint8_t>(dst + got, length - got));
        if (!n || *n == 0) break;
        got += *n;
      }
      {
        MutexLock lock(mu);
        whole = got == length;
        state = State::Done;
      }
      changed.notify_all();
    }
  }

  const ByteReader& reader;
  enum class State { Idle, Asked, Done };
  Mutex mu;
  CondVar changed;
  State state KD_GUARDED_BY(mu) = State::Idle;
  bool quit KD_GUARDED_BY(mu) = false;
  uint64_t job_offset KD_GUARDED_BY(mu) = 0;
  uint8_t* job_dst KD_GUARDED_BY(mu) = nullptr;
  size_t job_length KD_GUARDED_BY(mu) = 0;
  bool whole KD_GUARDED_BY(mu) = false;
  std::thread thread;  // last: started once the rest is made
};

ScanBuffer::ScanBuffer(const ByteReader& reader, uint64_t total, const CancelFlag& cancel)
    : reader_(reader), total_(total), cancel_(cancel), fallback_(reader, total) {}

ScanBuffer::~ScanBuffer() {
  settle_ahead(false);
  ahead_.reset();  // before the store the thread reads into goes
  end_record_zone();
  give_back_room();
}

void ScanBuffer::read_ahead() {
  if (ahead_) return;
  ahead_ = std::make_unique<Ahead>(reader_);
  ahead_->thread = std::thread([a = ahead_.get()] { a->run(); });
}

void ScanBuffer::start_ahead() {
  if (!ahead_ || stopped() || data_end_ || held_end() >= total_) return;
  const uint64_t from = held_end();
  const uint64_t stop = std::min(total_, (from + kReadSize) / kMinRead * kMinRead);
  if (stop <= from) return;
  const size_t want = static_cast<size_t>(stop - from);
  // Only into room the store has: no move, no more memory.
  if (size_ + want > capacity_ || start_ + size_ + want > storage_.size()) return;
  {
    MutexLock lock(ahead_->mu);
    if (ahead_->state != Ahead::State::Idle) return;
    ahead_->job_offset = from;
    ahead_->job_dst = storage_.get() + start_ + size_;
    ahead_->job_length = want;
    ahead_->state = Ahead::State::Asked;
  }
  ahead_->changed.notify_all();
}

void ScanBuffer::settle_ahead(bool keep) {
  if (!ahead_) return;
  uint64_t offset = 0;
  const uint8_t* dst = nullptr;
  size_t length = 0;
  bool whole = false;
  {
    MutexLock lock(ahead_->mu);
    if (ahead_->state == Ahead::State::Idle) return;
    while (ahead_->state != Ahead::State::Done) ahead_->changed.wait(ahead_->mu);
    offset = ahead_->job_offset;
    dst = ahead_->job_dst;
    length = ahead_->job_length;
    whole = ahead_->whole;
    ahead_->state = Ahead::State::Idle;
  }
  if (keep && whole && offset == held_end() && dst == storage_.get() + start_ + size_ && size_ + length <= capacity_) {
    size_ += length;
    if (zone_.board) index_zone();
  }
}

void ScanBuffer::set_record_zone(EndRecordBoard* board, size_t r) {
  end_record_zone();
  zone_.board = board;
  zone_.run = r;
  zone_.end = board->zone_end(r);
  // Indexed from the next read on, once the buffer is at the run.
  zone_.indexed_to = board->zone_begin(r);
}

void ScanBuffer::end_record_zone() {
  if (zone_.board) zone_.board->finished(zone_.run);
  zone_.board = nullptr;
  zone_.found = EndRecords();
}

uint64_t ScanBuffer::records_limit() const {
  const uint64_t held = held_end();
  if (data_end_ || held >= total_) return held;
  return held - std::min(held - base_, kEndRecordReach);
}

bool ScanBuffer::index_records(uint64_t from, uint64_t to) {
  if (from < base_ || to > records_limit()) return false;
  // Records of bytes no longer held go; bytes held afresh (a jump, a move
  // back to an earlier run) start the index afresh.
  if (index_epoch_ != epoch_ || indexed_to_ < base_) {
    index_epoch_ = epoch_;
    index_full_until_ = 0;
    records_.clear();
    zip_first_ = pdf_first_ = 0;
    indexed_to_ = base_;
  }
  if (from < index_full_until_) return false;
  const auto drop_before = [this](auto& v, size_t& first) {
    while (first < v.size() && v[first].at < base_) ++first;
    if (first > 4096 && first * 2 > v.size()) {
      v.erase(v.begin(), v.begin() + static_cast<ptrdiff_t>(first));
      first = 0;
    }
  };
  drop_before(records_.zip, zip_first_);
  drop_before(records_.pdf, pdf_first_);
  if (to > indexed_to_) {
    find_end_records(std::span<const uint8_t>(storage_.get() + start_, size_), base_, indexed_to_, to, records_);
    indexed_to_ = to;
    if (records_.size() - zip_first_ - pdf_first_ > kMaxIndexRecords) {
      index_full_until_ = to + (64ull << 20);
      records_.clear();
      zip_first_ = pdf_first_ = 0;
      indexed_to_ = index_full_until_;
      return false;
    }
  }
  return true;
}

namespace {
template <class V, class Out>
void copy_range(const V& v, size_t first, uint64_t from, uint64_t to, Out& out) {
  auto it = std::lower_bound(v.begin() + static_cast<ptrdiff_t>(first), v.end(), from,
                             [](const auto& r, uint64_t at) { return r.at < at; });
  for (; it != v.end() && it->at < to; ++it) out.push_back(*it);
}
}  // namespace

bool ScanBuffer::zip_end_records(uint64_t from, uint64_t to, std::vector<ZipEndRecord>& out) {
  if (to <= from) return true;
  if (!index_records(from, to)) return false;
  copy_range(records_.zip, zip_first_, from, to, out);
  return true;
}

bool ScanBuffer::pdf_markers(uint64_t from, uint64_t to, std::vector<PdfMarker>& out) {
  if (to <= from) return true;
  if (!index_records(from, to)) return false;
  copy_range(records_.pdf, pdf_first_, from, to, out);
  return true;
}

void ScanBuffer::index_zone() {
  if (!zone_.board || zone_.indexed_to >= zone_.end) return;
  // Bytes the buffer passed over without reading them (the inside of a carve).
  if (base_ > zone_.indexed_to) {
    const uint64_t to = std::min(base_, zone_.end);
    zone_.board->hole(zone_.run, zone_.indexed_to, to);
    zone_.indexed_to = to;
  }
  // A record is published once the bytes after it are held.
  const uint64_t to = std::min(zone_.end, records_limit());
  if (to <= zone_.indexed_to) return;
  zone_.found.clear();
  find_end_records(std::span<const uint8_t>(storage_.get() + start_, size_), base_, zone_.indexed_to, to,
                   zone_.found);
  zone_.board->publish(zone_.run, zone_.found, to);
  zone_.indexed_to = to;
  if (to >= zone_.end) end_record_zone();
}

bool ScanBuffer::take_room(size_t need) {
  if (!gate_ || room_ == Room::Large || need <= small_cap_) return true;
  if (need <= medium_cap()) {
    if (room_ == Room::Medium) return true;
    const auto granted = gate_->acquire(MemoryGate::Size::Medium, cancel_);
    if (!granted) {
      cancelled_ = true;
      return false;
    }
    room_ = *granted == MemoryGate::Size::Large ? Room::Large : Room::Medium;
    return true;
  }
  // The medium permission is kept while waiting for the large one: its
  // holder never waits for a medium one.
  if (!gate_->acquire(MemoryGate::Size::Large, cancel_)) {
    cancelled_ = true;
    return false;
  }
  if (room_ == Room::Medium) gate_->release(MemoryGate::Size::Medium);
  room_ = Room::Large;
  return true;
}

void ScanBuffer::give_back_room() {
  if (room_ == Room::Small) return;
  gate_->release(room_ == Room::Large ? MemoryGate::Size::Large : MemoryGate::Size::Medium);
  room_ = Room::Small;
}

PageStore::PageStore(size_t n) : n_(n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  p_ = static_cast<uint8_t*>(p);
}

PageStore::~PageStore() {
  if (p_) ::munmap(p_, n_);
}

PageStore& PageStore::operator=(PageStore&& o) noexcept {
  if (this != &o) {
    if (p_) ::munmap(p_, n_);
    p_ = o.p_;
    n_ = o.n_;
    o.p_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

void PageStore::resize(size_t n) {
  if (!p_) {
    *this = PageStore(n);
    return;
  }
  void* q = ::mremap(p_, n_, n, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) throw std::bad_alloc();
  p_ = static_cast<uint8_t*>(q);
  n_ = n;
}

void ScanBuffer::move_to_store(size_t cap) {
  settle_ahead(false);
  // The held bytes to the front (at their place in the first 4 KiB), then
  // the mapping to its new size: no copy of the whole store, and never the
  // old and the new store at once.
  static_assert(kPlace == kDirectAlignment, "the held bytes keep the places of direct reads");
  move_to_front();
  // A smaller store gives the pages of its tail back to the system.
  if (cap + kPlace != storage_.size()) storage_.resize(cap + kPlace);
  capacity_ = cap;
}

void ScanBuffer::move_to_front() {
  settle_ahead(false);
  const size_t to = place();
  if (size_ && start_ != to) std::memmove(storage_.get() + to, storage_.get() + start_, size_);
  start_ = to;
}

namespace {
// What a worker's store shrinks back to once it holds little.
constexpr size_t kBaseStore = 8u << 20;
// Settles in a row with little held before a grown store shrinks back.
constexpr int kIdleSettles = 8;
}  // namespace

size_t ScanBuffer::base_store() const { return gate_ ? std::min(kBaseStore, small_cap_) : kBaseStore; }

void ScanBuffer::settle() {
  if (!gate_) return;
  if (fallback_.window_length() > kMinWindowKept) fallback_.release();
  if (room_ != Room::Small) {
    if (size_ > small_cap_ / 2) return;
    // Back to a small store, so that the memory is given back.
    move_to_store(std::min(small_cap_, std::max(kBaseStore, size_ * 2)));
    give_back_room();
    idle_settles_ = 0;
  } else if (capacity_ > base_store() && size_ <= base_store() / 2) {
    if (++idle_settles_ >= kIdleSettles) {
      move_to_store(base_store());
      idle_settles_ = 0;
    }
  } else {
    idle_settles_ = 0;
  }
}

void ScanBuffer::release() {
  settle_ahead(false);
  fallback_.release();
  // Nothing before the scan position (less the bytes kept behind it) is
  // asked for again; the end of the data is found again by the next read.
  base_ = (cursor_ >= kKeepBehind ? cursor_ - kKeepBehind : 0) / kPlace * kPlace;
  start_ = 0;
  size_ = 0;
  ++epoch_;
  data_end_ = false;
  if (capacity_ > base_store()) move_to_store(base_store());
  give_back_room();
  idle_settles_ = 0;
}

uint64_t ScanBuffer::next_look(uint64_t start, uint64_t n, uint64_t window) const {
  const uint64_t m = std::min(window, n * 2);
  if (!gate_ || room_ == Room::Large || start < base_) return m;
  // Up to what the store held holds before more of the gate is needed (a
  // read may bring up to kReadSize more than asked).
  const uint64_t used = start - base_ + kReadSize;
  const uint64_t cap = room_ == Room::Small ? small_cap_ : medium_cap();
  const uint64_t fit = cap > used ? cap - used : 0;
  return n < fit && m > fit ? fit : m;
}


void ScanBuffer::advance_to(uint64_t pos) {
  cursor_ = pos;
  const uint64_t keep_from = pos >= kKeepBehind ? pos - kKeepBehind : 0;
  // A position before the held bytes (a worker that goes on with a run
  // before its last one) starts the buffer afresh there.
  if (keep_from >= held_end() || keep_from < base_) {
    settle_ahead(false);
    if (keep_from < base_) data_end_ = false;
    ++epoch_;
    start_ = 0;
    size_ = 0;
    base_ = keep_from / kPlace * kPlace;
    return;
  }
  if (keep_from > base_) {
    const size_t drop = static_cast<size_t>(keep_from - base_);
    start_ += drop;
    size_ -= drop;
    base_ = keep_from;
  }
}

bool ScanBuffer::reserve_tail(size_t n) {
  if (start_ + size_ + n <= storage_.size()) return true;
  const size_t need = size_ + n;
  if (gate_ && need <= capacity_) {
    move_to_front();
    return true;
  }
  if (!gate_ && (need <= capacity_ / 2 || (need <= capacity_ && start_ >= size_))) {
    move_to_front();
    return true;
  }
  size_t cap = std::max<size_t>({capacity_ * 2, need * 2, 16u << 20});
  if (gate_) {
    // Grown in place (no copy), so a store no larger than the look needs.
    constexpr size_t kStep = 1u << 20;
    cap = std::max<size_t>(need, 8 * kStep);
    cap = (cap + kStep - 1) / kStep * kStep;
    if (need <= small_cap_) {
      cap = std::min(cap, std::max(small_cap_, need));
    } else if (!take_room(need)) {
      return false;
    } else if (room_ == Room::Medium) {
      cap = std::min(cap, std::max(medium_cap(), need));
    }
  }
  move_to_store(cap);
  return true;
}

void ScanBuffer::extend_to(uint64_t end) {
  end = std::min(end, total_);
  if (held_end() < end) settle_ahead(true);
  while (held_end() < end && !data_end_ && !stopped()) {
    if (is_cancelled(cancel_)) {
      cancelled_ = true;
      break;
    }
    const uint64_t from = held_end();
    // Reads of up to 1 MiB that end where what is asked for ends, rounded up
    // to a 64 KiB bound of the source (so that a short look does not read far
    // past its end, and the next read does not begin inside a block of the
    // device reader's cache that this one read: with the workers' reads in
    // turn, that block is often gone from the cache by then).
    uint64_t stop = std::min(total_, (end + kMinRead - 1) / kMinRead * kMinRead);
    if (stop - from > kReadSize) stop = (from + kReadSize) / kMinRead * kMinRead;
    const size_t want = static_cast<size_t>(stop - from);
    if (!reserve_tail(want)) break;
    uint8_t* dst = storage_.get() + start_ + size_;
    size_t got = 0;
    while (got < want) {
      auto n = reader_.read_at(from + got, std::span<uint8_t>(dst + got, want - got));
      if (!n) {
        error_ = n.error();
        break;
      }
      if (*n == 0) {
        data_end_ = true;
        break;
      }
      got += *n;
    }
    size_ += got;
    if (zone_.board) index_zone();
  }
  if (held_end() >= end) start_ahead();
}

std::span<const uint8_t> ScanBuffer::take(uint64_t start, uint64_t n) {
  if (start < base_) return {};
  const uint64_t end = start > std::numeric_limits<uint64_t>::max() - n ? total_ : start + n;
  extend_to(end);
  if (start >= held_end()) return {};
  const uint64_t have = std::min(end, held_end()) - start;
  return {at(start), static_cast<size_t>(have)};
}

std::optional<std::span<const uint8_t>> ScanBuffer::view(uint64_t offset, uint64_t length) {
  if (offset > std::numeric_limits<uint64_t>::max() - length) return std::nullopt;
  const uint64_t end = offset + length;
  if (end > total_) return std::nullopt;
  if (offset >= base_ && offset <= held_end() + kNearAhead && end <= cursor_ + kHoldAhead) {
    extend_to(end);
    if (end > held_end()) return std::nullopt;
    return std::span<const uint8_t>(at(offset), static_cast<size_t>(length));
  }
  return fallback_.view(offset, length);
}

std::optional<uint64_t> window_scan(ScanBuffer& buf, const CarveFormat& f, uint64_t start, uint64_t window) {
  uint64_t n = std::min(window, std::max<uint64_t>(kFirstLook, buf.held_end() - start));
  for (;;) {
    const std::span<const uint8_t> bytes = buf.take(start, n);
    if (buf.stopped()) return std::nullopt;
    const bool complete = bytes.size() >= window || bytes.size() < n;
    const EndScan r = f.scan_end(bytes.subspan(0, std::min<size_t>(bytes.size(), window)), complete);
    if (r.verdict == EndVerdict::Found) return r.length;
    if (r.verdict == EndVerdict::Reject || complete) return std::nullopt;
    n = buf.next_look(start, n, window);
  }
}

}  // namespace kd
