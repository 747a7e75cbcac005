// Recovering files from an NTFS volume made by mkntfs and ntfs-3g: the bytes
// equal sleuthkit's icat for plain, compressed (raw, sparse and compressed
// units), resident, sparse and fragmented attribute-list files, and a file
// with an alternate stream (only its unnamed stream is recovered);
// directories, reused records and unnamed requests fail with their texts, and
// so does a file whose attribute list lost an extent (leaving no file).
// Recovered files get the modification times the scan recorded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "common/json_text.h"
#include "common/quoted_text.h"
#include "ntfs/testdata/ntfs_fixtures.h"
#include "recovery/recovery_worker.h"
#include "testing/scan_test_support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

TEST(NtfsRecovery, QuotedText) {
  EXPECT_EQ(quoted_text(""), "\"\"");
  EXPECT_EQ(quoted_text("a\"b\\c\td\re\nf"), "\"a\\\"b\\\\c\\td\\re\\nf\"");
  EXPECT_EQ(quoted_text("x\x01y\x7f\xC2\x85z é"), "\"x\\u{1}y\\u{7f}\\u{85}z é\"");
}

TEST(NtfsRecovery, RecoveredBytesEqualTheOriginals) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  TempDir work;
  std::map<std::string, testing::FlsEntry> entries;
  for (auto& e : testing::fls_entries(fx->base, false)) entries.emplace(e.path, e);
  auto rec = [&](const std::string& p) {
    EXPECT_TRUE(entries.count(p)) << p;
    return entries.count(p) ? entries.at(p).record : 0;
  };

  struct Row {
    std::string fls_path;  // the oracle's name of the file
    FileSource source;
    std::string name;      // as the scan would send it
    std::string error;     // empty: must equal icat's bytes
  };
  const std::string reused =
      "ntfs parser error: record " + std::to_string(rec("reuse_b.txt")) +
      " no longer holds the expected file (wanted \"reuse_a.txt\", found Some(\"reuse_b.txt\")) — its MFT slot has "
      "been reused since this entry was found, so its data can no longer be recovered safely";
  const std::string unnamed =
      "ntfs parser error: record " + std::to_string(rec("Users/Ann/notes.txt")) +
      " no longer holds the expected file (wanted \"\", found Some(\"notes.txt\")) — its MFT slot has been reused "
      "since this entry was found, so its data can no longer be recovered safely";
  const Row rows[] = {
      {"Users/Ann/notes.txt", FileSource::NtfsMft, "notes.txt", ""},
      {"Users/Ann/Docs/report.bin", FileSource::NtfsMft, "report.bin", ""},
      {"Packed/text.log", FileSource::NtfsMft, "text.log", ""},
      {"Packed/mixed.bin", FileSource::NtfsIndex, "mixed.bin", ""},
      {"Packed/live_mixed.bin", FileSource::NtfsMft, "live_mixed.bin", ""},
      {"Projects/old/data.bin", FileSource::NtfsIndex, "data.bin", ""},
      {"Keep/live_frag.bin", FileSource::NtfsMft, "live_frag.bin", ""},
      {"Keep/withstream.txt", FileSource::NtfsMft, "withstream.txt", ""},
      {"Projects/old", FileSource::NtfsMft, "old", "ntfs parser error: cannot recover a directory as file data"},
      {"reuse_b.txt", FileSource::NtfsMft, "reuse_a.txt", reused},
      {"Users/Ann/notes.txt", FileSource::NtfsMft, "", unnamed},
  };
  std::vector<RecoverRequest> files;
  for (const Row& r : rows) {
    const std::string folder = fs::path(r.fls_path).parent_path().string();
    files.push_back({r.source, rec(r.fls_path), r.name, "\\" + folder + "\\" + r.name, 0});
  }
  // A record number past the end of the MFT.
  files.push_back({FileSource::NtfsMft, 1u << 30, "far.bin", "\\", 0});

  // Through the worker, which recognises the volume as NTFS.
  const fs::path dest = work / "out";
  RecordingEventSink sink;
  std::ostringstream diag;
  Expected<uint32_t, std::string> n = unexpected(std::string());
  const VolumeSource src{fx->base.string(), 0, fs::file_size(fx->base), false};
  std::thread([&] { n = recover_files_worker(sink, src, dest.string(), files, make_cancel_flag(), diag); }).join();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 8u);

  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2 * files.size() + 1);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.fls_path + " as " + r.name);
    auto ev = json_parse(events[2 * i].payload);
    ASSERT_TRUE(ev);
    if (!r.error.empty()) {
      EXPECT_EQ((*ev)["type"], "FileFailed");
      EXPECT_EQ((*ev)["data"]["error"], r.error);
      // A failed file leaves nothing under its name (the folder "old" of
      // Projects/old/data.bin is the other file's).
      EXPECT_FALSE(fs::is_regular_file(dest / std::string((*ev)["data"]["name"])));
      continue;
    }
    ASSERT_EQ((*ev)["type"], "FileDone") << (*ev)["data"].dump();
    const std::string shown = (*ev)["data"]["name"];
    EXPECT_EQ(shown, fs::path(r.fls_path).parent_path().string() + "/" + r.name);
    auto oracle = testing::icat_bytes(fx->base, entries.at(r.fls_path).address, work.path());
    ASSERT_TRUE(oracle);
    const auto got = read_file(dest / shown);
    EXPECT_EQ((*ev)["data"]["bytes"], got.size());
    EXPECT_EQ(sha256_hex(std::string_view(reinterpret_cast<const char*>(got.data()), got.size())),
              sha256_hex(std::string_view(reinterpret_cast<const char*>(oracle->data()), oracle->size())));
  }
  auto last = json_parse(events[2 * std::size(rows)].payload);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["type"], "FileFailed");
  EXPECT_EQ((*last)["data"]["name"], "far.bin");
  EXPECT_EQ(std::string((*last)["data"]["error"]).rfind("ntfs parser error: ", 0), 0u);
}

TEST(NtfsRecovery, AnExtentLostWithTheAttributeListFailsAndLeavesNoFile) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  TempDir work;
  std::map<std::string, testing::FlsEntry> entries;
  for (auto& e : testing::fls_entries(fx->base, false)) entries.emplace(e.path, e);
  const testing::FlsEntry live = entries.at("Keep/live_frag.bin");
  const std::vector<RecoverRequest> files = {
      {FileSource::NtfsMft, live.record, "live_frag.bin", "\\Keep\\live_frag.bin", 600 * 8192}};
  RecordingEventSink sink;
  std::ostringstream diag;
  Expected<uint32_t, std::string> n = unexpected(std::string());
  const VolumeSource src{fx->list_truncated.string(), 0, fs::file_size(fx->list_truncated), false};
  const fs::path dest = work / "out";
  std::thread([&] { n = recover_files_worker(sink, src, dest.string(), files, make_cancel_flag(), diag); }).join();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  auto ev = json_parse(events[0].payload);
  ASSERT_TRUE(ev);
  ASSERT_EQ((*ev)["type"], "FileFailed");
  const std::string error = (*ev)["data"]["error"];
  EXPECT_EQ(error.rfind("ntfs parser error: ", 0), 0u) << error;
  EXPECT_NE(error.find("not mapped"), std::string::npos) << error;
  // Never a short file passed off as whole: nothing stays under its name,
  // and the run says it failed.
  EXPECT_FALSE(fs::exists(dest / "Keep/live_frag.bin"));
  // Nor the folders made for it: not even the destination, which nothing
  // went into.
  EXPECT_FALSE(fs::exists(dest));
}

// The deleted files the quick scan lists come back with the modification
// time it recorded ($STANDARD_INFORMATION), to the second.
TEST(NtfsRecovery, RecoveredFilesKeepTheRecordedModificationTime) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  const VolumeSource src{fx->base.string(), 0, fs::file_size(fx->base), false};
  RecordingEventSink scan_sink;
  ASSERT_TRUE(testing::run_scan_on_thread(scan_sink, src, false, make_cancel_flag()));
  std::vector<RecoverRequest> files;
  for (const auto& e : testing::decode_scan(scan_sink).entries) {
    if (e["is_dir"].get<bool>() || e["modified"].is_null()) continue;
    files.push_back({*file_source_from_name(e["source"].get<std::string>()), e["record_number"].get<uint64_t>(),
                     e["name"].get<std::string>(), e["path"].get<std::string>(), e["size"].get<uint64_t>(),
                     e["modified"].get<int64_t>()});
  }
  ASSERT_GE(files.size(), 3u);
  TempDir out;
  RecordingEventSink sink;
  std::ostringstream diag;
  Expected<uint32_t, std::string> n = unexpected(std::string());
  std::thread([&] { n = recover_files_worker(sink, src, out.path().string(), files, make_cancel_flag(), diag); }).join();
  ASSERT_TRUE(n) << n.error();
  size_t checked = 0;
  for (const auto& e : sink.events()) {
    const Json ev = *json_parse(e.payload);
    if (ev["type"] != "FileDone") continue;
    const uint64_t rec = ev["data"]["record_number"];
    const auto req = std::find_if(files.begin(), files.end(), [&](const RecoverRequest& r) { return r.record_number == rec; });
    ASSERT_NE(req, files.end());
    struct stat st {};
    ASSERT_EQ(::stat((out / std::string(ev["data"]["name"])).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, *req->modified) << ev.dump();
    ++checked;
  }
  EXPECT_GE(checked, 3u);
}

}  // namespace
}  // namespace kd
