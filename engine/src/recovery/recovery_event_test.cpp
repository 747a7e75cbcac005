// The JSON of "recovery-event" records.
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "recovery/recovery_event.h"

namespace kd {
namespace {

TEST(RecoveryEvent, JsonForms) {
  struct Row {
    RecoveryEvent ev;
    std::string json;
  };
  // Whole strings are compared, so a changed key order or an extra key fails too. The initialisers
  // are positional and follow the struct's field order: in the "big.bin" row the last value, 5000,
  // is requested_size, while 4096 is bytes. 18446744073709551615 is the largest uint64_t and must
  // come out digit for digit. An unset repair gives null, but an empty one gives "".
  const Row rows[] = {
      {RecoveryProgress{2, 3}, R"({"type":"Progress","data":{"completed":2,"total":3}})"},
      {RecoveryFileDone{16384, "Images/carved_0000000000004000.jpg", 8192, std::nullopt},
       R"({"type":"FileDone","data":{"record_number":16384,"name":"Images/carved_0000000000004000.jpg","bytes":8192,"repair":null}})"},
      {RecoveryFileDone{18446744073709551615ull, "a\\b \"q\"\t\x01", 0, "damaged: no local file headers found"},
       R"({"type":"FileDone","data":{"record_number":18446744073709551615,"name":"a\\b \"q\"\t\u0001","bytes":0,"repair":"damaged: no local file headers found"}})"},
      {RecoveryFileDone{1, "", 0, std::string()}, R"({"type":"FileDone","data":{"record_number":1,"name":"","bytes":0,"repair":""}})"},
      {RecoveryFileFailed{7, "été.txt", "I/O error: failed to fill whole buffer"},
       R"({"type":"FileFailed","data":{"record_number":7,"name":"été.txt","error":"I/O error: failed to fill whole buffer"}})"},
      // The optional fields, present only when set.
      {RecoveryFileDone{2, "big.bin", 4096, std::nullopt, true, false, std::nullopt, std::nullopt, false, 5000},
       R"({"type":"FileDone","data":{"record_number":2,"name":"big.bin","bytes":4096,"repair":null,"cut_short":true,"requested_size":5000}})"},
      {RecoveryFileDone{4, "Docs/photo (2).jpg", 10, std::nullopt, false, false, std::nullopt, "photo.jpg", true},
       R"({"type":"FileDone","data":{"record_number":4,"name":"Docs/photo (2).jpg","bytes":10,"repair":null,"requested_name":"photo.jpg","first_letter_unknown":true}})"},
      {RecoveryFileDone{3, "d/notes.db", 8192, "replayed", false, true, "d/notes (as recovered).db"},
       R"({"type":"FileDone","data":{"record_number":3,"name":"d/notes.db","bytes":8192,"repair":"replayed","wal_replayed":true,"kept_as":"d/notes (as recovered).db"}})"},
      {RecoveryFileFailed{9, "a.bin", "1024 bytes unreadable", "a (incomplete).bin", 1024},
       R"({"type":"FileFailed","data":{"record_number":9,"name":"a.bin","error":"1024 bytes unreadable","incomplete_name":"a (incomplete).bin","unreadable_bytes":1024}})"},
      {RecoveryFinished{4294967295u, 0}, R"({"type":"Finished","data":{"succeeded":4294967295,"failed":0}})"},
  };
  for (const Row& r : rows) EXPECT_EQ(recovery_event_json(r.ev), r.json);

  // Texts that are not plain printable ASCII come out as the JSON writer
  // writes them (escapes, DEL, non-ASCII, invalid UTF-8 replaced).
  const std::string texts[] = {"plain name.txt", "q\"uote", "back\\slash", "tab\tnl\n\x7f\x1f", "été\xe2\x82",
                               "\xff\xfe", std::string("nul\0in", 6), "~ !#$%&'()*+,-./:;<=>?@[]^_`{|}"};
  // Checks the direct copy against the JSON writer: the first and last texts take the direct path,
  // while the others hold a byte that sends them to the writer. The explicit length 6 keeps the
  // two bytes after the NUL in "nul\0in".
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // Keys must be assigned here in the order the payload writes them; a sorted object would put
    // "error" before "name" and never match.
    OrderedJson d;
    d["record_number"] = 5;
    d["name"] = t;
    // The added "!" makes the two texts differ, so swapped fields would show.
    d["error"] = t + "!";
    OrderedJson j;
    j["type"] = "FileFailed";
    j["data"] = d;
    // incomplete_name stays unset, so the payload has just the three keys built above.
    EXPECT_EQ(recovery_event_json(RecoveryFileFailed{5, t, t + "!"}), json_dump(j));
  }

  RecordingEventSink sink;
  emit_recovery_event(sink, RecoveryFinished{1, 2});
  // Stops the test here when nothing was recorded, since the next lines index the first event.
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].name, "recovery-event");
  EXPECT_EQ(sink.events()[0].payload, R"({"type":"Finished","data":{"succeeded":1,"failed":2}})");
}

}  // namespace
}  // namespace kd
