// recover_files through the test bridge: argument refusals, the empty list,
// the same-volume refusal by device identity, a whole recovery from a loop
// device with its exact event sequence, a cancel during a run, impossible
// sizes, relative destinations and a destination removed mid-run (those two
// on a device whose reads wait while the test acts).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "device/device_reader.h"
#include "exfat/exfat_params.h"
#include "fat/fat_params.h"
#include "testing/scan_test_support.h"
#include "testing/bridge_client.h"
#include "testing/bridge_suite.h"
#include "testing/held_volume.h"
#include "testing/loop_volume.h"
#include "testing/test_support.h"

namespace kd::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class RecoverFiles : public BridgeSuite {
 protected:
  // Calls recover_files and gives the answer with the recovery events it sent.
  struct Call {
    Expected<Json, std::string> answer = unexpected(std::string());
    std::vector<Json> events;
  };
  static Call recover(const Json& args) {
    bridge_->clear_events();
    Call c;
    c.answer = bridge_->invoke("recover_files", args);
    for (auto& e : bridge_->events()) {
      if (e.name == "recovery-event") c.events.push_back(e.payload);
    }
    return c;
  }

  // The recovery events received so far.
  static std::vector<Json> recovery_events() {
    std::vector<Json> out;
    for (auto& e : bridge_->events()) {
      if (e.name == "recovery-event") out.push_back(e.payload);
    }
    return out;
  }
  // Runs recover_files on its own thread until the run reads the held part
  // of the volume's file 1, calls act (the run stands still meanwhile),
  // then lets the reads go on and gives the answer.
  static Expected<Json, std::string> recover_held(HeldVolume& vol, const Json& args, const std::function<void()>& act) {
    bridge_->clear_events();
    Expected<Json, std::string> answer = unexpected(std::string("no answer"));
    std::thread run([&] { answer = bridge_->invoke("recover_files", args); });
    const bool held = vol.device.wait_for_held_read();
    if (held) act();
    vol.device.release();
    run.join();
    EXPECT_TRUE(held) << "no read reached the held part of file 1";
    return answer;
  }
};

Json args(const std::string& volume, const std::string& dest, Json files, bool confirm = false) {
  return {{"volumePath", volume}, {"destDir", dest}, {"files", std::move(files)}, {"confirmSameVolume", confirm}};
}

TEST_F(RecoverFiles, RefusalsBeforeAnyWork) {
  TempDir d;
  const std::string dest = (d / "never").string();
  const Json item = {{"source", "Carved"}, {"record_number", 0}, {"name", "a"}, {"path", ""}, {"size", 1}};
  struct Row {
    const char* what;
    Json args;
    std::string error;
  };
  const std::string prefix = "invalid args `files` for command `recover_files`: ";
  const Row rows[] = {
      {"no files", {{"volumePath", "/dev/x"}, {"destDir", dest}}, "command recover_files missing required key files"},
      {"no destination", {{"volumePath", "/dev/x"}}, "command recover_files missing required key destDir"},
      {"negative record", args("/dev/x", dest, Json::array({{{"source", "Carved"}, {"record_number", -1}, {"name", "a"}, {"path", ""}, {"size", 1}}})),
       prefix + "invalid value: integer `-1`, expected u64"},
      {"fractional size", args("/dev/x", dest, Json::array({Json::array({"Carved", 0, "a", "", 1.5})})),
       prefix + "invalid type: floating point `1.5`, expected u64"},
      {"four values", args("/dev/x", dest, Json::array({Json::array({"Carved", 0, "a", ""})})),
       prefix + "invalid length 4, expected struct RecoverRequest with 5 elements"},
      {"six values", args("/dev/x", dest, Json::array({Json::array({"Carved", 0, "a", "", 1, 2})})),
       prefix + "invalid length 6, expected fewer elements in array"},
      {"unknown source", args("/dev/x", dest, Json::array({Json::array({"Ext4", 0, "a", "", 1})})),
       prefix + "unknown variant `Ext4`, expected one of `NtfsMft`, `NtfsIndex`, `FatDirectory`, `ExfatDirectory`, "
                "`Carved`, `CarvedFragmented`"},
      {"missing field", args("/dev/x", dest, Json::array({{{"source", "Carved"}, {"name", "a"}, {"path", ""}, {"size", 1}}})),
       prefix + "missing field `record_number`"},
      {"no confirmation flag", {{"volumePath", "/dev/x"}, {"destDir", dest}, {"files", Json::array({item})}},
       "command recover_files missing required key confirmSameVolume"},
      {"unknown volume", args("/dev/no-such-volume", dest, Json::array({item})),
       "platform error: unknown volume /dev/no-such-volume"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Call c = recover(r.args);
    ASSERT_FALSE(c.answer) << json_dump(*c.answer);
    EXPECT_EQ(c.answer.error(), r.error);
    EXPECT_TRUE(c.events.empty());
  }
  EXPECT_FALSE(fs::exists(dest));

  // An empty list answers 0 at once: no check (the volume is unknown), no event.
  Call empty = recover(args("/dev/no-such-volume", dest, Json::array()));
  ASSERT_TRUE(empty.answer) << empty.answer.error();
  EXPECT_EQ(*empty.answer, 0);
  EXPECT_TRUE(empty.events.empty());
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(RecoverFiles, FromALoopDeviceWithTheSameVolumeRefusal) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("mkfs.exfat");
  KD_REQUIRE_TOOL("mount.exfat-fuse");
  LoopVolume vol;
  ASSERT_TRUE(vol.error.empty()) << vol.error;

  // The page's items, built from a scan of the device, as the review step does.
  RecordingEventSink scan_sink;
  const VolumeSource src{vol.device, 0, fs::file_size(vol.image), false};
  ASSERT_TRUE(run_scan_on_thread(scan_sink, src, false, make_cancel_flag()));
  Json files = Json::array();
  for (const auto& e : decode_scan(scan_sink).entries) {
    if (e["is_dir"].get<bool>()) continue;
    files.push_back({{"source", e["source"]}, {"record_number", e["record_number"]}, {"name", e["name"]},
                     {"path", e["path"]}, {"size", e["size"]}});
  }
  ASSERT_GE(files.size(), 5u);
  // One item in the array form, one whose source is written as {"Name": null}.
  files.push_back(Json::array({"Carved", 0, "boot.bin", "", 512}));
  files.push_back({{"source", {{"Carved", nullptr}}}, {"record_number", 0}, {"name", "boot2.bin"}, {"path", ""}, {"size", 512}});
  const size_t n = files.size();

  // A cancel sent while no recovery runs does not stop the next one.
  ASSERT_TRUE(bridge_->invoke("cancel_recovery"));
  TempDir out;
  Call c = recover(args(vol.device, out.path().string(), files));
  ASSERT_TRUE(c.answer) << c.answer.error();
  EXPECT_EQ(*c.answer, n);
  ASSERT_EQ(c.events.size(), 2 * n + 1);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(c.events[2 * i]["type"], "FileDone") << c.events[2 * i].dump();
    EXPECT_EQ(c.events[2 * i + 1], Json::parse(R"({"type":"Progress","data":{"completed":)" + std::to_string(i + 1) +
                                               R"(,"total":)" + std::to_string(n) + "}}"));
  }
  EXPECT_EQ(c.events.back(), Json::parse(R"({"type":"Finished","data":{"succeeded":)" + std::to_string(n) +
                                         R"(,"failed":0}})"));
  size_t whole = 0;
  for (const auto& r : read_manifest(vol.manifest)) {
    if (r.is_dir || r.layout != "contiguous") continue;
    std::string rel = r.path.substr(1);
    for (char& ch : rel) ch = ch == '\\' ? '/' : ch;
    EXPECT_EQ(to_hex(sha256(read_file(out / rel))), r.sha256) << r.path;
    ++whole;
  }
  EXPECT_GE(whole, 5u);
  EXPECT_EQ(read_file(out / "Other/boot.bin"), read_file(out / "Other/boot2.bin"));

  // A destination on the volume being read is refused unless confirmed.
  ASSERT_TRUE(vol.mount_it());
  const fs::path onto = vol.mount / "Recovered";
  Call refused = recover(args(vol.device, onto.string(), files));
  ASSERT_FALSE(refused.answer);
  EXPECT_EQ(refused.answer.error(), "same_volume_confirmation_required");
  EXPECT_TRUE(refused.events.empty());
  EXPECT_FALSE(fs::exists(onto));
  // The refusal left the cancel flag alone: set now, the confirmed run clears it.
  ASSERT_TRUE(bridge_->invoke("cancel_recovery"));
  Call confirmed = recover(args(vol.device, onto.string(), Json::array({files[0]}), true));
  ASSERT_TRUE(confirmed.answer) << confirmed.answer.error();
  EXPECT_EQ(*confirmed.answer, 1);
  EXPECT_EQ(confirmed.events.size(), 3u);
}

// A cancel while a file is being copied: that file is finished, the run
// stops before the next one, and the events count exactly the files done.
TEST_F(RecoverFiles, CancelDuringARunStopsBeforeTheNextFile) {
  KD_REQUIRE_ROOT();
  HeldVolume vol;
  if (!vol.device.available()) GTEST_SKIP() << vol.device.error();
  ASSERT_TRUE(vol.device.ok()) << vol.device.error();
  ASSERT_TRUE(vol.hold());
  const size_t n = 6;
  TempDir out;
  auto answer = recover_held(vol, args(vol.device.node(), out.path().string(), HeldVolume::files(n)),
                             [] { EXPECT_TRUE(bridge_->invoke("cancel_recovery")); });
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, 2);
  const std::vector<Json> events = recovery_events();
  ASSERT_EQ(events.size(), 5u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[2 * i]["type"], "FileDone");
    EXPECT_EQ(events[2 * i]["data"]["name"], "Other/" + HeldVolume::name(i));
    EXPECT_EQ(events[2 * i + 1], Json::parse(R"({"type":"Progress","data":{"completed":)" + std::to_string(i + 1) +
                                             R"(,"total":)" + std::to_string(n) + "}}"));
    EXPECT_EQ(read_file(out / "Other" / HeldVolume::name(i)), vol.bytes(i));
  }
  EXPECT_EQ(events.back(), Json::parse(R"({"type":"Finished","data":{"succeeded":2,"failed":0}})"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out / "Other"), fs::directory_iterator()), 2);
}

// The exFAT entries of the fixture volume, as a scan of it gives them.
std::vector<Json> scanned_files(const LoopVolume& vol) {
  RecordingEventSink scan_sink;
  const VolumeSource src{vol.device, 0, fs::file_size(vol.image), false};
  std::vector<Json> out;
  if (!run_scan_on_thread(scan_sink, src, false, make_cancel_flag())) return out;
  for (const auto& e : decode_scan(scan_sink).entries) {
    if (!e["is_dir"].get<bool>()) out.push_back(e);
  }
  return out;
}

Json item(const std::string& source, uint64_t record, const std::string& name, uint64_t size) {
  return {{"source", source}, {"record_number", record}, {"name", name}, {"path", "\\"}, {"size", size}};
}

// requested: the size asked for, sent with a file cut short (0: not cut short).
Json done_event(uint64_t record, const std::string& name, uint64_t bytes, uint64_t requested) {
  Json d = {{"record_number", record}, {"name", name}, {"bytes", bytes}, {"repair", nullptr}};
  if (requested != 0) {
    d["cut_short"] = true;
    d["requested_size"] = requested;
  }
  return {{"type", "FileDone"}, {"data", d}};
}

// Sizes no file can have: a FAT entry of 0xFFFFFFFF bytes, exFAT stream
// lengths of 2^60 (contiguous and chained) and a carved request of 2^64-1.
// The recorded files copy what they can hold (the volume's end, the chain's
// end) and say they were cut short; the carved one fails and leaves nothing.
// A relative destination is refused before any work by both commands.
TEST_F(RecoverFiles, ImpossibleSizesAndRelativeDestinations) {
  KD_REQUIRE_ROOT();
  KD_REQUIRE_TOOL("mkfs.fat");
  KD_REQUIRE_TOOL("mcopy");
  KD_REQUIRE_TOOL("mkfs.exfat");
  KD_REQUIRE_TOOL("mount.exfat-fuse");
  {
    SCOPED_TRACE("relative destinations");
    const std::string rel = "kd-relative-dest-" + std::to_string(::getpid());
    const Json files = Json::array({item("Carved", 0, "a.bin", 1)});
    Call c = recover(args("/dev/no-such-volume", rel, files));
    ASSERT_FALSE(c.answer);
    EXPECT_EQ(c.answer.error(), "the destination folder must be an absolute path, not \"" + rel + "\"");
    EXPECT_TRUE(c.events.empty());
    auto s = bridge_->invoke("recover_alternate_stream", {{"volumePath", "/dev/no-such-volume"}, {"recordNumber", 5},
                                                          {"fileName", "a.txt"}, {"streamName", "s"}, {"destDir", "../x"},
                                                          {"confirmSameVolume", false}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "the destination folder must be an absolute path, not \"../x\"");
    EXPECT_FALSE(fs::exists(rel));
  }

  // FAT12, 4 MiB: a file of three clusters, deleted.
  LoopVolume fat("truncate -s 4M \"$IMG\"; mkfs.fat -F 12 -s 4 \"$IMG\" >/dev/null; head -c 5000 /dev/urandom > \"$IMG.f\";"
                 " mcopy -i \"$IMG\" \"$IMG.f\" ::big.bin; mdel -i \"$IMG\" ::big.bin");
  ASSERT_TRUE(fat.error.empty()) << fat.error;
  const Bytes fat_bytes = read_file(fat.image);
  auto fat_reader = open_device_reader(fat.image.string(), fat_bytes.size(), 0);
  ASSERT_TRUE(fat_reader);
  auto fat_params = parse_fat_boot_sector(*fat_reader);
  ASSERT_TRUE(fat_params);
  const uint64_t fat_start = fat_cluster_offset(*fat_params, 2);
  const uint64_t fat_end = fat_cluster_offset(*fat_params, fat_params->max_cluster()) + fat_params->cluster_size();
  TempDir out1;
  Call f = recover(args(fat.device, out1.path().string(), Json::array({item("FatDirectory", 2, "big.bin", 0xFFFFFFFFull)})));
  ASSERT_TRUE(f.answer) << f.answer.error();
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events[0], done_event(2, "big.bin", fat_end - fat_start, 0xFFFFFFFFull));
  EXPECT_EQ(read_file(out1 / "big.bin"), Bytes(fat_bytes.begin() + static_cast<long>(fat_start), fat_bytes.begin() + static_cast<long>(fat_end)));

  // exFAT: the fixture's files, one contiguous and one chained, asked at 2^60 bytes.
  LoopVolume ex;
  ASSERT_TRUE(ex.error.empty()) << ex.error;
  const Bytes ex_bytes = read_file(ex.image);
  auto ex_reader = open_device_reader(ex.image.string(), ex_bytes.size(), 0);
  ASSERT_TRUE(ex_reader);
  auto ex_params = parse_exfat_boot_sector(*ex_reader);
  ASSERT_TRUE(ex_params);
  std::optional<Json> contiguous, chained;
  for (const Json& e : scanned_files(ex)) {
    const uint64_t rec = e["record_number"];
    if ((rec >> 32) != 0 && !contiguous) contiguous = e;
    if ((rec >> 32) == 0 && !chained && e["size"].get<uint64_t>() > ex_params->cluster_size()) chained = e;
  }
  ASSERT_TRUE(contiguous && chained);
  const uint64_t big = uint64_t{1} << 60;
  const uint64_t c_rec = (*contiguous)["record_number"], h_rec = (*chained)["record_number"];
  const uint64_t c_start = exfat_cluster_offset(*ex_params, static_cast<uint32_t>(c_rec));
  TempDir out2;
  Call x = recover(args(ex.device, out2.path().string(),
                        Json::array({item("ExfatDirectory", c_rec, "contiguous.bin", big),
                                     item("ExfatDirectory", h_rec, "chained.bin", big),
                                     item("Carved", 0, "huge.bin", 18446744073709551615ull)})));
  ASSERT_TRUE(x.answer) << x.answer.error();
  EXPECT_EQ(*x.answer, 2);
  ASSERT_EQ(x.events.size(), 7u);
  EXPECT_EQ(x.events[0], done_event(c_rec, "contiguous.bin", ex_params->heap_end() - c_start, big));
  EXPECT_EQ(read_file(out2 / "contiguous.bin"),
            Bytes(ex_bytes.begin() + static_cast<long>(c_start), ex_bytes.begin() + static_cast<long>(ex_params->heap_end())));
  // The chained file stops where its chain ends: a whole number of clusters.
  ASSERT_EQ(x.events[2]["type"], "FileDone");
  const uint64_t chain_bytes = x.events[2]["data"]["bytes"];
  EXPECT_EQ(x.events[2], done_event(h_rec, "chained.bin", chain_bytes, big));
  EXPECT_EQ(chain_bytes % ex_params->cluster_size(), 0u);
  EXPECT_GT(chain_bytes, 0u);
  EXPECT_EQ(fs::file_size(out2 / "chained.bin"), chain_bytes);
  EXPECT_EQ(x.events[4], Json::parse(R"({"type":"FileFailed","data":{"record_number":0,"name":"Other/huge.bin","error":)"
                                     R"("the carved file runs past the end of the volume (18446744073709551615 bytes )"
                                     R"(from offset 0) and no file is carved at this offset"}})"));
  EXPECT_FALSE(fs::exists(out2 / "Other"));  // made for the failed file alone
  EXPECT_EQ(x.events[6], Json::parse(R"({"type":"Finished","data":{"succeeded":2,"failed":1}})"));
}

// The destination folder removed while a file is being copied, after the
// file before it was reported done: that one stays counted; the file being
// copied is reported failed (it lies where nobody can find it), the run
// stops and answers why, and Finished still comes with the true counts.
// The folder is not made again.
TEST_F(RecoverFiles, ARemovedDestinationStopsTheRun) {
  KD_REQUIRE_ROOT();
  HeldVolume vol;
  if (!vol.device.available()) GTEST_SKIP() << vol.device.error();
  ASSERT_TRUE(vol.device.ok()) << vol.device.error();
  ASSERT_TRUE(vol.hold());
  TempDir root;
  const fs::path out = root / "out";
  auto answer = recover_held(vol, args(vol.device.node(), out.string(), HeldVolume::files(6)), [&] {
    ASSERT_TRUE(bridge_->wait_for_event("recovery-event", [](const Json& p) { return p["type"] == "FileDone"; }));
    fs::remove_all(out);
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the destination folder \"" + out.string() +
                                "\" is gone (unmounted, moved or removed); the recovery stopped there");
  const std::vector<Json> events = recovery_events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["type"], "FileDone");
  EXPECT_EQ(events[0]["data"]["name"], "Other/c0.bin");
  EXPECT_EQ(events[2], Json::parse(R"({"type":"FileFailed","data":{"record_number":1048576,"name":"Other/c1.bin",)"
                                   R"("error":"the destination folder \")" + out.string() +
                                   R"(\" is gone (unmounted, moved or removed): the file was written where it )"
                                   R"(can no longer be found"}})"));
  EXPECT_EQ(events[3]["data"]["completed"], 2);
  EXPECT_EQ(events.back(), Json::parse(R"({"type":"Finished","data":{"succeeded":1,"failed":1}})"));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace kd::testing
