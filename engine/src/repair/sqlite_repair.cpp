/*
 * Checks a SQLite database held in memory and, when its log is given, first replays the log's
 * committed frames. repair_sqlite validates the header and page size, passes both buffers to
 * replay_wal, then settles the page count from the replayed image, or from the input if nothing
 * was replayed. replay_wal walks the frames in file order under a running checksum and holds them
 * back until a commit frame is accepted. Neither input buffer is written; changes go into copies.
 */
#include "repair/sqlite_repair.h"

#include <algorithm>
#include <cstring>

namespace kd {
namespace {

constexpr uint8_t kHeaderString[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                       'o', 'r', 'm', 'a', 't', ' ', '3', 0};
constexpr size_t kDbHeaderLen = 100;
constexpr uint32_t kWalMagicLe = 0x377F0682;
constexpr uint32_t kWalMagicBe = 0x377F0683;
constexpr size_t kWalHeaderLen = 32;
constexpr size_t kFrameHeaderLen = 24;
constexpr uint32_t kMaxPageNumber = 4'194'304;

uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A frame waiting for its commit: content_at is an offset into the log, so no page is copied
// before the commit arrives.
struct FrameRef {
  uint32_t page = 0;
  size_t content_at = 0;
};

}  // namespace

// s1 and s2 carry in the sums so far, which lets calls be chained; overflow wraps. Each s2 step
// uses the s1 just updated: from zero, the words 1, 2 give s1 = 1, s2 = 3, and then 3, 4 give 7
// and 14.
void wal_checksum(const uint8_t* p, size_t n, bool big_endian, uint32_t& s1, uint32_t& s2) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint32_t x = big_endian ? be32(p + i) : le32(p + i);
    const uint32_t y = big_endian ? be32(p + i + 4) : le32(p + i + 4);
    s1 += x + s2;
    s2 += y + s1;
  }
}

std::optional<WalReplay> replay_wal(std::span<const uint8_t> db, uint32_t db_page_size,
                                    std::span<const uint8_t> wal, size_t image_cap) {
  if (wal.size() < kWalHeaderLen) return std::nullopt;
  const uint8_t* h = wal.data();
  const uint32_t magic = be32(h);
  if (magic != kWalMagicLe && magic != kWalMagicBe) return std::nullopt;
  // The magic number selects the byte order of the checksummed words only; the log's own fields
  // are read big-endian either way.
  const bool big_endian = magic == kWalMagicBe;
  const uint32_t w = be32(h + 8);
  if (w < 512 || w > 65'536 || !is_power_of_two(w)) return std::nullopt;
  // A log written for another page size is not this database's log.
  if (w != db_page_size) return std::nullopt;
  uint32_t s1 = 0, s2 = 0;
  wal_checksum(h, 24, big_endian, s1, s2);
  if (s1 != be32(h + 24) || s2 != be32(h + 28)) return std::nullopt;
  const uint32_t salt1 = be32(h + 16);
  const uint32_t salt2 = be32(h + 20);

  WalReplay r;
  std::vector<FrameRef> pending;
  uint64_t last_commit = 0;
  bool committed = false;
  bool image_started = false;
  const size_t frame_len = kFrameHeaderLen + w;
  // The subtraction cannot wrap: the log holds at least 32 bytes, and at advances only over a
  // frame that fits. With 4096-byte pages, frames start at 32, 4152 and so on; a partial last
  // frame is ignored.
  for (size_t at = kWalHeaderLen; wal.size() - at >= frame_len; at += frame_len) {
    const uint8_t* f = wal.data() + at;
    // Frames left over from an earlier use of the log carry other salts, so the first mismatch
    // ends the valid part.
    if (be32(f + 8) != salt1 || be32(f + 12) != salt2) break;
    uint32_t c1 = s1, c2 = s2;
    // The sums continue from the previous frame, or from the log header for the first, and skip
    // the salts and the stored sums. One bad frame therefore ends the replay, as nothing after it
    // can be verified.
    wal_checksum(f, 8, big_endian, c1, c2);
    wal_checksum(f + kFrameHeaderLen, w, big_endian, c1, c2);
    if (c1 != be32(f + 16) || c2 != be32(f + 20)) break;
    s1 = c1;
    s2 = c2;
    const uint32_t page = be32(f);
    if (page == 0 || page > kMaxPageNumber) break;
    const uint32_t commit = be32(f + 4);
    pending.push_back({page, at + kFrameHeaderLen});
    if (commit > kMaxPageNumber) break;
    // Zero marks a frame inside a transaction; a nonzero value is the database's size in pages
    // after the commit.
    if (commit == 0) continue;

    // A commit: its frames are applied in log order, within the memory cap.
    uint64_t need = std::max<uint64_t>(image_started ? r.image.size() : db.size(),
                                       static_cast<uint64_t>(commit) * w);
    // A frame may name a page past the committed size, so the image can be larger while being
    // built than when finished.
    for (const FrameRef& fr : pending) need = std::max<uint64_t>(need, static_cast<uint64_t>(fr.page) * w);
    if (need > image_cap) break;
    if (!image_started) {
      r.image.assign(db.begin(), db.end());
      image_started = true;
    }
    for (const FrameRef& fr : pending) {
      // Pages count from 1: page 3 of 4096 bytes fills offsets 8192 to 12287. A gap before a new
      // page is zero-filled.
      const size_t end = static_cast<size_t>(fr.page) * w;
      if (r.image.size() < end) r.image.resize(end, 0);
      std::memcpy(r.image.data() + end - w, wal.data() + fr.content_at, w);
      ++r.frames_applied;
    }
    pending.clear();
    last_commit = commit;
    committed = true;
  }
  if (!committed) return std::nullopt;
  // Frames still pending are dropped here, and the last commit's size wins even if it is smaller
  // than the input.
  r.image.resize(static_cast<size_t>(last_commit) * w, 0);
  return r;
}

RepairOutcome repair_sqlite(std::span<const uint8_t> db, std::optional<std::span<const uint8_t>> wal,
                            size_t image_cap) {
  if (db.size() < kDbHeaderLen || std::memcmp(db.data(), kHeaderString, sizeof kHeaderString) != 0) {
    return RepairOutcome::damaged("missing SQLite file header");
  }
  const uint32_t raw_page = (static_cast<uint32_t>(db[16]) << 8) | db[17];
  // The field has 16 bits and cannot hold 65,536, so the format stores 1 for it.
  const uint32_t p = raw_page == 1 ? 65'536 : raw_page;
  if (p < 512 || !is_power_of_two(p)) return RepairOutcome::damaged("invalid SQLite page size");

  std::optional<WalReplay> replay;
  if (wal) replay = replay_wal(db, p, *wal, image_cap);
  // This may view replay's own buffer, so replay has to outlive bytes.
  std::span<const uint8_t> bytes = replay ? std::span<const uint8_t>(replay->image) : db;
  const bool applied = replay.has_value();

  const uint64_t len = bytes.size();
  // A page has at least 512 bytes, so passing this test also keeps the header reads below, up to
  // offset 95, in range.
  if (p > len) return RepairOutcome::damaged("file is shorter than one page");
  const uint64_t whole_pages = len / p;
  const uint32_t h = be32(bytes.data() + 28);
  const bool counters_equal = std::memcmp(bytes.data() + 24, bytes.data() + 92, 4) == 0;
  // The header's count is only valid when the change counter equals the
  // version-valid-for number; otherwise the file's length is the truth, and
  // cutting to a stale count would drop real pages.
  const uint64_t trusted_h = counters_equal ? h : 0;
  // With 4096-byte pages, 20,580 bytes hold 5 whole pages. A valid count of 9 is lowered to 5; a
  // count of 0 also gives 5.
  const uint64_t c = trusted_h == 0 ? whole_pages : std::min<uint64_t>(trusted_h, whole_pages);
  const uint64_t new_len = c * p;
  // A replayed image is reported as repaired even when its counts agree, because its content came
  // from the log.
  if (c == h && counters_equal && new_len == len && !applied) return RepairOutcome::unchanged();

  std::vector<uint8_t> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(new_len));
  std::string note;
  if (c == h && counters_equal) {
    note = "truncated trailing partial page";
  } else {
    // Making the two counters equal marks the page count written next as valid; otherwise readers
    // would disregard it.
    std::memcpy(out.data() + 92, out.data() + 24, 4);
    put_be32(out.data() + 28, static_cast<uint32_t>(c));
    note = "recomputed page count from file size";
  }
  if (applied) note = "replayed committed WAL frames and fixed page count";
  return RepairOutcome::repaired(std::move(out), std::move(note));
}

}  // namespace kd
