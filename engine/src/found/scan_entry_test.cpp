/*
 * Pins the exact JSON text of each event kind, the rate calculation and the batching of entries.
 * The JSON cases compare whole strings, so a change of key order, spacing or optional keys fails
 * them. The batch cases push entries into a recording sink and count what arrives; they run on the
 * real clock, so timing can change how the entries are split.
 */
#include "found/scan_entry.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json_text.h"

namespace kd {
namespace {

TEST(ScanEvent, JsonForms) {
  ScanEntry e;
  e.record_number = 42;
  // The quote here and the backslashes in the path take the branch that escapes without the JSON
  // writer.
  e.name = "a\"b.txt";
  e.path = "\\dir\\a\"b.txt";
  e.size = 7;
  e.modified = 1'700'000'000;
  e.recoverability_score = 90;
  e.source = FileSource::FatDirectory;
  e.data_start = 8192;  // never sent
  EXPECT_EQ(scan_event_json(std::vector<ScanEntry>{e}),
            R"({"type":"EntryBatch","data":[{"record_number":42,"name":"a\"b.txt","path":"\\dir\\a\"b.txt",)"
            R"("size":7,"is_dir":false,"deleted":true,"created":null,"modified":1700000000,)"
            R"("recoverability_score":90,"source":"FatDirectory"}]})");
  EXPECT_EQ(scan_event_json(ScanStarted{"mft", 0}),
            R"({"type":"Started","data":{"phase":"mft","total_bytes":0}})");
  EXPECT_EQ(scan_event_json(ScanProgress{10, 2, 0.1}),
            R"({"type":"Progress","data":{"bytes_scanned":10,"entries_found":2,"mb_per_sec":0.1}})");
  // The division gives infinity, which leads to the null rate.
  EXPECT_EQ(scan_event_json(ScanProgress{10, 2, 1.0 / 0.0}),
            R"({"type":"Progress","data":{"bytes_scanned":10,"entries_found":2,"mb_per_sec":null}})");
  // The unreadable counts are left at 0 and so add no keys; the two cases that follow set them.
  EXPECT_EQ(scan_event_json(ScanFinished{3, 4}),
            R"({"type":"Finished","data":{"entries_found":3,"elapsed_ms":4}})");
  EXPECT_EQ(scan_event_json(ScanProgress{10, 2, 0.5, 4096}),
            R"({"type":"Progress","data":{"bytes_scanned":10,"entries_found":2,"mb_per_sec":0.5,"unreadable_bytes":4096}})");
  EXPECT_EQ(scan_event_json(ScanFinished{3, 4, 2, 512}),
            R"({"type":"Finished","data":{"entries_found":3,"elapsed_ms":4,"unreadable_records":2,"unreadable_bytes":512}})");
  EXPECT_EQ(scan_event_json(ScanErrorEvent{"boom"}), R"({"type":"Error","data":"boom"})");
  // The first match has no carve and so no "carved" key; the second names the one at byte 4096.
  EXPECT_EQ(scan_event_json(ScanFoundBySignature{{{{FileSource::FatDirectory, 5, 1000}, std::nullopt},
                                                   {{FileSource::NtfsMft, 70, 3}, 4096}}}),
            R"({"type":"FoundBySignature","data":[{"source":"FatDirectory","record_number":5,"size":1000},)"
            R"({"source":"NtfsMft","record_number":70,"size":3,"carved":4096}]})");
}

// A phase's rate is bytes over the time since it started, and unknown (0)
// until that time is long enough to mean something.
TEST(ScanEvent, RateIsUnknownOverANearZeroInterval) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(scan_mb_per_sec(8u << 20, now), 0.0);
  // Still under the half second; as a rate, 8 MiB in 0.1 s would show about 80.
  EXPECT_EQ(scan_mb_per_sec(8u << 20, now - std::chrono::milliseconds(100)), 0.0);
  const double two_s = scan_mb_per_sec(100u << 20, now - std::chrono::seconds(2));
  // 100 MiB over 2 s is 50, and time passing before the call can only lower it; 45 leaves about
  // 0.2 s for that.
  EXPECT_GT(two_s, 45.0);
  EXPECT_LE(two_s, 50.0);
}

TEST(ScanBatch, SendsAtFiveHundredAndAtTheEnd) {
  RecordingEventSink sink;
  ScanBatch batch(sink);
  for (int i = 0; i < 1200; ++i) batch.push(ScanEntry{});
  batch.finish();
  const auto ev = sink.events();
  // Under a slow machine the 150 ms rule may split more often; the counts still add up.
  size_t total = 0;
  for (const auto& x : ev) {
    const auto j = Json::parse(x.payload);
    EXPECT_LE(j["data"].size(), 500u);
    total += j["data"].size();
  }
  EXPECT_EQ(total, 1200u);
  // 1200 entries need at least three batches, as 500, 500 and 200.
  EXPECT_GE(ev.size(), 3u);
}

TEST(ScanBatch, TimeRuleAndEmptyPass) {
  RecordingEventSink sink;
  {
    ScanBatch batch(sink);
    // With nothing pushed, finish() must not reach the sink.
    batch.finish();
  }
  EXPECT_TRUE(sink.events().empty());
  ScanBatch batch(sink);
  batch.push(ScanEntry{});
  // Longer than the 150 ms delay, yet nothing is sent during the sleep. The second push adds its
  // entry first and then sees the time elapsed, so both entries arrive in one batch without
  // finish().
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  batch.push(ScanEntry{});
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(Json::parse(sink.events()[0].payload)["data"].size(), 2u);
}

}  // namespace
}  // namespace kd
