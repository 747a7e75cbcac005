/*
 * Runs the deep-scan phase of a scan and then closes the scan. carve_range starts carve_pass with
 * a push callback that sorts each carved entry: one that matches a listed file is only named, the
 * others go out as new entries. Both batches are flushed before after_pass runs, and the files
 * that adds are then matched against the carves already sent, which lowers the count given in
 * Finished. The searching itself is left to ParallelCarve and, for a single offset, SpanCarver.
 */
#include "carve/carve_loop.h"

#include <iostream>

#include "carve/parallel_carve.h"
#include "carve/span_carver.h"

namespace kd {
namespace {

// Sends FoundBySignature for the files listed after the carving pass that
// a carve sent before is (its first byte, its length), each with that
// carve's first byte; gives the number of such carves.
uint64_t name_carves_listed_after(EventSink& sink, ListedExtents& carves, ListedExtents late) {
  if (late.empty()) return 0;
  carves.seal();
  late.seal();
  FoundBySignatureBatch matches(sink);
  std::vector<ListedFileRef> same;
  // Empty until the first match, so a match at offset 0 counts too. Only the previous match is
  // compared, so files at one offset must come in a row: two at 4096 push two matches but raise
  // dropped once.
  std::optional<uint64_t> last;
  uint64_t dropped = 0;
  late.each([&](uint64_t offset, const ListedFileRef& file) {
    same.clear();
    carves.find(offset, file.size, same);
    if (same.empty()) return;
    matches.push({file, offset});
    if (last != offset) ++dropped;  // one carve, however many files name its bytes
    last = offset;
  });
  matches.finish();
  return dropped;
}

}  // namespace

std::optional<CarvedExtent> carved_extent_at(const ByteReader& reader, uint64_t start, uint64_t total,
                                             const CarveLayout& layout) {
  const CancelFlag never = make_cancel_flag();
  SpanCarver loop(reader, total, never, layout);
  return loop.extent_at(start);
}

std::string deep_scan_error_text(const IoError& e) {
  if (e.inner) return e.inner->text();
  return EngineError::io(e).text();
}

CarvePassResult carve_pass(EventSink& sink, const ByteReader& reader, uint64_t total,
                           const CancelFlag& cancel, uint64_t found_before,
                           std::chrono::steady_clock::time_point phase_start,
                           const std::function<bool(ScanEntry)>& push, const CarveLayout& layout,
                           const CarveWorkers& workers, const ReadObserver& observe) {
  ParallelCarve pass(sink, reader, total, cancel, found_before, phase_start, push, layout, workers, observe);
  return pass.run();
}

void carve_range(EventSink& sink, const ByteReader& reader, uint64_t total, bool deep_scan,
                 const CancelFlag& cancel, uint64_t found_before,
                 std::chrono::steady_clock::time_point scan_start, const CarveLayout& layout,
                 const DeepScanHooks& hooks, const CarveWorkers& workers) {
  uint64_t carved = 0;
  uint64_t unreadable_bytes = 0;
  // The carves sent, when files listed after the pass may be among them.
  ListedExtents carves_sent;
  const bool keep_carves = static_cast<bool>(hooks.listed_after_pass);
  if (deep_scan && !is_cancelled(cancel)) {
    const auto phase_start = std::chrono::steady_clock::now();
    emit_scan_event(sink, ScanStarted{"deep_scan", total});
    ScanBatch batch(sink);
    FoundBySignatureBatch also_found(sink);
    std::vector<ListedFileRef> same;
    const std::function<bool(ScanEntry)> push = [&batch, &also_found, &same, &hooks, &carves_sent,
                                                 keep_carves](ScanEntry e) {
      // A CarvedFragmented entry is left out of both checks: its size spans two pieces, so start
      // and size do not describe one run of bytes.
      if (hooks.listed && e.source == FileSource::Carved) {
        same.clear();
        hooks.listed->find(e.record_number, e.size, same);
        if (!same.empty()) {
          // No entry is sent for this carve, so there is no carve offset to give; returning false
          // keeps it out of the pass's count.
          for (const ListedFileRef& f : same) also_found.push({f, std::nullopt});
          return false;
        }
      }
      // Noted before carved_entry may change the entry and before the move below empties it.
      if (keep_carves && e.source == FileSource::Carved) {
        carves_sent.add(e.record_number, e.size, FileSource::Carved, e.record_number);
      }
      if (hooks.carved_entry) hooks.carved_entry(e);
      batch.push(std::move(e));
      return true;
    };
    CarvePassResult r =
        carve_pass(sink, reader, total, cancel, found_before, phase_start, push, layout, workers, hooks.observe);
    // Flushed after a failed or cancelled pass too, so that entries still held in a batch are not
    // lost.
    batch.finish();
    also_found.finish();
    if (r.error) {
      std::cerr << "[scan_disk] deep scan failed (metadata results kept): "
                << deep_scan_error_text(*r.error) << "\n";
    }
    // The entries sent before a failure are in the list all the same.
    carved = r.carved;
    unreadable_bytes = r.unreadable_bytes;
  }
  const uint64_t after = hooks.after_pass ? hooks.after_pass() : 0;
  // Runs after after_pass, whose files it needs. With 10 carves sent, 2 of them among 3 files
  // reported late, carved drops to 8 and the total is found_before + 8 + 3.
  if (keep_carves && !carves_sent.empty()) carved -= name_carves_listed_after(sink, carves_sent, hooks.listed_after_pass());
  const auto elapsed = std::chrono::steady_clock::now() - scan_start;
  // A scan_start later than now would give a negative time, which the unsigned cast below would
  // turn into a huge one.
  const auto ms = elapsed.count() > 0
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                      : 0;
  emit_scan_event(sink, ScanFinished{found_before + carved + after, static_cast<uint64_t>(ms), hooks.unreadable_records,
                                     unreadable_bytes});
}

}  // namespace kd
