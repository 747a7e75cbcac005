/*
 * Turns scan events into the JSON text the sink receives, and groups entries and signature matches
 * into batches on the way. Each event is written key by key into one string, so the key order is
 * the order of the statements. The two batch classes test their count and delay only inside
 * push(): no timer sends a waiting batch, and a pass must end with finish() to deliver its
 * remainder.
 */
#include "found/scan_entry.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/json_text.h"

namespace kd {
namespace {

// Both lookups turn an index into a FileSource or back, so a new source needs its name at the
// index of its value.
constexpr std::array<std::string_view, 6> kSourceNames = {
    "NtfsMft", "NtfsIndex", "FatDirectory", "ExfatDirectory", "Carved", "CarvedFragmented"};

}  // namespace

std::span<const std::string_view> file_source_names() { return kSourceNames; }

namespace {

// Printable ASCII is written here (a quote or backslash escaped, as the
// JSON writer does); anything else goes through the JSON writer (control
// characters, other escapes, invalid UTF-8).
void append_string(std::string& out, std::string_view s) {
  bool escapes = false;
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and meet the first test; where it is
    // unsigned, they meet the second.
    if (c < 0x20 || c >= 0x7F) {
      // Nothing of s has been written to out yet, so the whole string can still be handed over.
      out += json_dump(Json(std::string(s)));
      return;
    }
    escapes |= c == '"' || c == '\\';
  }
  out += '"';
  if (!escapes) {
    out.append(s);
  } else {
    for (const char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '"';
}

template <class Int>
void append_int(std::string& out, Int v) {
  // A 64-bit value takes at most 20 characters, sign included, so to_chars has room and its error
  // code needs no test.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_optional_time(std::string& out, const std::optional<int64_t>& t) {
  if (t) {
    append_int(out, *t);
  } else {
    out += "null";
  }
}

}  // namespace

// The value must be one of the enumerators, as it indexes the array directly.
std::string_view file_source_name(FileSource s) { return kSourceNames[static_cast<size_t>(s)]; }

std::optional<FileSource> file_source_from_name(std::string_view name) {
  for (size_t i = 0; i < kSourceNames.size(); ++i) {
    if (kSourceNames[i] == name) return static_cast<FileSource>(i);
  }
  return std::nullopt;
}

void append_scan_entry_json(std::string& out, const ScanEntry& e) {
  out += "{\"record_number\":";
  append_int(out, e.record_number);
  out += ",\"name\":";
  append_string(out, e.name);
  out += ",\"path\":";
  append_string(out, e.path);
  out += ",\"size\":";
  append_int(out, e.size);
  out += e.is_dir ? ",\"is_dir\":true" : ",\"is_dir\":false";
  out += e.deleted ? ",\"deleted\":true" : ",\"deleted\":false";
  out += ",\"created\":";
  append_optional_time(out, e.created);
  out += ",\"modified\":";
  append_optional_time(out, e.modified);
  out += ",\"recoverability_score\":";
  append_int(out, unsigned{e.recoverability_score});
  out += ",\"source\":\"";
  out += file_source_name(e.source);
  // The source's closing quote is part of both endings, which is why the line above leaves it
  // open.
  out += e.first_letter_unknown ? "\",\"first_letter_unknown\":true}" : "\"}";
}

std::string scan_event_json(const ScanEvent& ev) {
  std::string out;
  if (const auto* s = std::get_if<ScanStarted>(&ev)) {
    out = "{\"type\":\"Started\",\"data\":{\"phase\":";
    append_string(out, s->phase);
    out += ",\"total_bytes\":" + std::to_string(s->total_bytes) + "}}";
  } else if (const auto* p = std::get_if<ScanProgress>(&ev)) {
    out = "{\"type\":\"Progress\",\"data\":{\"bytes_scanned\":" + std::to_string(p->bytes_scanned) +
          ",\"entries_found\":" + std::to_string(p->entries_found) + ",\"mb_per_sec\":";
    // A rate without a JSON number, such as infinity, is sent as null and the key stays.
    out += shortest_double_text(p->mb_per_sec).value_or("null");
    if (p->unreadable_bytes != 0) out += ",\"unreadable_bytes\":" + std::to_string(p->unreadable_bytes);
    out += "}}";
  } else if (const auto* b = std::get_if<std::vector<ScanEntry>>(&ev)) {
    out = "{\"type\":\"EntryBatch\",\"data\":[";
    // About 200 bytes of keys and numbers per entry, besides its texts.
    size_t room = out.size() + 3;
    // Only an estimate to spare repeated growth: escaped texts can need more, and the string then
    // grows by itself.
    for (const ScanEntry& e : *b) room += 200 + e.name.size() + e.path.size();
    out.reserve(room);
    for (size_t i = 0; i < b->size(); ++i) {
      if (i) out += ',';
      append_scan_entry_json(out, (*b)[i]);
    }
    out += "]}";
  } else if (const auto* f = std::get_if<ScanFinished>(&ev)) {
    out = "{\"type\":\"Finished\",\"data\":{\"entries_found\":" + std::to_string(f->entries_found) +
          ",\"elapsed_ms\":" + std::to_string(f->elapsed_ms);
    if (f->unreadable_records != 0) out += ",\"unreadable_records\":" + std::to_string(f->unreadable_records);
    if (f->unreadable_bytes != 0) out += ",\"unreadable_bytes\":" + std::to_string(f->unreadable_bytes);
    out += "}}";
  } else if (const auto* m = std::get_if<ScanFoundBySignature>(&ev)) {
    out = "{\"type\":\"FoundBySignature\",\"data\":[";
    for (size_t i = 0; i < m->files.size(); ++i) {
      const ListedFileRef& f = m->files[i].file;
      out += i ? ",{\"source\":\"" : "{\"source\":\"";
      out += file_source_name(f.source);
      out += "\",\"record_number\":";
      append_int(out, f.record_number);
      out += ",\"size\":";
      append_int(out, f.size);
      // Tests whether an offset is present, not its value, so a carve at byte 0 is still named.
      if (m->files[i].carved) {
        out += ",\"carved\":";
        append_int(out, *m->files[i].carved);
      }
      out += '}';
    }
    out += "]}";
  } else if (const auto* e = std::get_if<ScanErrorEvent>(&ev)) {
    out = "{\"type\":\"Error\",\"data\":";
    append_string(out, e->text);
    out += "}";
  }
  return out;
}

void emit_scan_event(EventSink& sink, const ScanEvent& ev) {
  sink.emit(kScanEventName, scan_event_json(ev));
}

void emit_scan_error(EventSink& sink, std::string text) {
  emit_scan_event(sink, ScanErrorEvent{std::move(text)});
}

double scan_mb_per_sec(uint64_t bytes, std::chrono::steady_clock::time_point phase_start) {
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - phase_start).count();
  // Also gives 0 when phase_start lies ahead of the clock, so the division below never sees a zero
  // or negative time.
  if (!(secs >= kRateSettleSeconds)) return 0;
  return static_cast<double>(bytes) / 1'048'576.0 / secs;
}

// The delay counts from construction, so a first entry pushed 150 ms or more later is sent at
// once, alone.
ScanBatch::ScanBatch(EventSink& sink) : sink_(sink), last_sent_(std::chrono::steady_clock::now()) {
  entries_.reserve(kMaxEntries);
}

void ScanBatch::push(ScanEntry e) {
  // Done before e is moved into the batch. Folders are left out here, and add() itself drops files
  // of size 0. The kept list is apart from entries_, so sending a batch does not clear it.
  if (keep_listed_ && e.data_start && !e.is_dir) listed_.add(*e.data_start, e.size, e.source, e.record_number);
  entries_.push_back(std::move(e));
  const auto now = std::chrono::steady_clock::now();
  if (entries_.size() >= kMaxEntries || now - last_sent_ >= kMaxDelay) send();
}

// A pass that found nothing sends no empty EntryBatch.
void ScanBatch::finish() {
  if (!entries_.empty()) send();
}

void ScanBatch::send() {
  ScanEvent ev = std::move(entries_);
  emit_scan_event(sink_, ev);
  // The event took the old buffer with the entries, so a new one is set up with room for a full
  // batch.
  entries_ = {};
  entries_.reserve(kMaxEntries);
  // Read again after the emit, so that time spent in the sink does not count towards the next
  // delay.
  last_sent_ = std::chrono::steady_clock::now();
}

FoundBySignatureBatch::FoundBySignatureBatch(EventSink& sink)
    : sink_(sink), last_sent_(std::chrono::steady_clock::now()) {}

void FoundBySignatureBatch::push(const SignatureMatch& match) {
  pending_.push_back(match);
  // Counts matches sent and pending alike; send() does not reset it.
  ++files_;
  if (pending_.size() >= ScanBatch::kMaxEntries || std::chrono::steady_clock::now() - last_sent_ >= ScanBatch::kMaxDelay) {
    send();
  }
}

void FoundBySignatureBatch::finish() {
  if (!pending_.empty()) send();
}

// Leaves pending_ empty and restarts the delay, as ScanBatch::send() does, but reserves no room
// for the next batch.
void FoundBySignatureBatch::send() {
  emit_scan_event(sink_, ScanFoundBySignature{std::move(pending_)});
  pending_ = {};
  last_sent_ = std::chrono::steady_clock::now();
}

}  // namespace kd
