// The per-file recovery loop: exact event sequences, cancellation, names,
// the repair notes and the deferred log pass, over carved ranges of a volume
// held in memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "outfile/safe_write.h"
#include "recovery/carved_copy.h"
#include "recovery/recovery_run.h"
#include "repair/repair_test_fixtures.h"
#include "testing/test_support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Reads every request as a carved range of the memory volume; can set the
// cancel flag while a given file is copied, as a user pressing Stop would.
class MemoryVolumeReader final : public FileReader {
 public:
  explicit MemoryVolumeReader(Bytes volume) : volume_(std::move(volume)) {}
  CopyResult copy(const RecoverRequest& r, OutputFile& out) override {
    if (++copies_ == cancel_during_copy_ && cancel_) cancel_->store(true);
    return copy_volume_range(volume_, r.record_number, r.size, out);
  }
  void cancel_during(int nth, CancelFlag flag) {
    cancel_during_copy_ = nth;
    cancel_ = std::move(flag);
  }

 private:
  MemoryReader volume_;
  int copies_ = 0;
  int cancel_during_copy_ = -1;
  CancelFlag cancel_;
};

struct RunResult {
  uint32_t answer = 0;
  std::optional<std::string> error;  // the run's failure text instead of the count
  std::vector<std::string> events;
  std::string diagnostics;
};

RunResult run(const fs::path& dest, const std::vector<RecoverRequest>& files, FileReader& reader,
        CancelFlag cancel = make_cancel_flag(), FlushCalls flush = {}) {
  auto dest_fd = outfile::create_destination_dir(dest.string());
  EXPECT_TRUE(dest_fd);
  RecordingEventSink sink;
  std::ostringstream diag;
  RunResult r;
  auto answer = run_recovery(sink, dest.string(), *dest_fd, files, cancel, reader, diag, flush);
  if (answer) r.answer = *answer;
  else r.error = answer.error();
  for (const auto& e : sink.events()) {
    EXPECT_EQ(e.name, "recovery-event");
    r.events.push_back(e.payload);
  }
  r.diagnostics = diag.str();
  return r;
}

RecoverRequest carved(uint64_t offset, uint64_t size, std::string name) {
  return {FileSource::Carved, offset, std::move(name), "ignored", size};
}

// requested: the request's name when the file was saved under another.
std::string done(uint64_t rec, const std::string& name, uint64_t bytes, const std::string& repair = "null",
                 const std::string& requested = "") {
  return R"({"type":"FileDone","data":{"record_number":)" + std::to_string(rec) + R"(,"name":")" + name +
         R"(","bytes":)" + std::to_string(bytes) + R"(,"repair":)" + repair +
         (requested.empty() ? "" : R"(,"requested_name":")" + requested + "\"") + "}}";
}
std::string failed(uint64_t rec, const std::string& name, const std::string& error) {
  return R"({"type":"FileFailed","data":{"record_number":)" + std::to_string(rec) + R"(,"name":")" + name +
         R"(","error":")" + error + R"("}})";
}
std::string progress(int c, int t) {
  return R"({"type":"Progress","data":{"completed":)" + std::to_string(c) + R"(,"total":)" + std::to_string(t) + "}}";
}
std::string finished(int s, int f) {
  return R"({"type":"Finished","data":{"succeeded":)" + std::to_string(s) + R"(,"failed":)" + std::to_string(f) + "}}";
}

constexpr uint64_t MiB = 1 << 20;

TEST(RecoveryRun, AFailingMiddleFileIsReportedAndTheRunGoesOn) {
  const Bytes volume = testing::pseudo_random_bytes(2 * MiB + 100, 7);
  MemoryVolumeReader reader(volume);
  TempDir d;
  // The middle range runs 100 bytes past the end of the volume.
  const RunResult r = run(d.path(), {carved(0, 4096, "a.bin"), carved(0, 2 * MiB + 200, "b.bin"), carved(4096, 10, "a.bin")},
                    reader);
  EXPECT_EQ(r.answer, 2u);
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          done(0, "Other/a.bin", 4096), progress(1, 3),
                          failed(0, "Other/b.bin", "I/O error: failed to fill whole buffer"), progress(2, 3),
                          done(4096, "Other/a (2).bin", 10, "null", "a.bin"), progress(3, 3), finished(2, 1)}));
  // The failed file leaves nothing under its name: no part of it could pass
  // for the file recovered.
  EXPECT_FALSE(fs::exists(d / "Other/b.bin"));
  EXPECT_EQ(std::distance(fs::directory_iterator(d / "Other"), fs::directory_iterator()), 2);
  EXPECT_EQ(read_file(d / "Other/a (2).bin"), Bytes(volume.begin() + 4096, volume.begin() + 4106));
}

// A flush that fails: a file whose bytes could not be put on the disk is
// not given its name and is reported failed; names that cannot be put on
// the disk at the end leave files reported done that may not be there.  The
// run must not pass for a success either way; Finished is still the last
// event.
int failing_flush(int) {
  errno = EIO;
  return -1;
}

TEST(RecoveryRun, AFailedFlushFailsTheFilesOrTheRun) {
  const Bytes volume = testing::pseudo_random_bytes(64 * 1024, 5);
  {
    SCOPED_TRACE("the file's flush fails");
    MemoryVolumeReader reader(volume);
    TempDir d;
    const RunResult r = run(d.path(), {carved(0, 4096, "a.bin")}, reader, make_cancel_flag(), {failing_flush, ::syncfs});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, "the recovered files could not be flushed to " + d.path().string() +
                            ": Input/output error (os error 5); the files of the last batch were not saved");
    EXPECT_EQ(r.events, (std::vector<std::string>{
                            failed(0, "Other/a.bin", (d / "Other/a.bin").string() +
                                                         ": flushing it to the disk failed: Input/output error (os error 5)"),
                            progress(1, 1), finished(0, 1)}));
    EXPECT_TRUE(fs::is_empty(d.path()));  // neither the file nor its folder
  }
  {
    SCOPED_TRACE("the flush of the names fails");
    MemoryVolumeReader reader(volume);
    TempDir d;
    const RunResult r = run(d.path(), {carved(0, 4096, "a.bin")}, reader, make_cancel_flag(), {::fdatasync, failing_flush});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, "the recovered files could not be flushed to " + d.path().string() +
                            ": Input/output error (os error 5); files reported saved may not all be on the disk");
    EXPECT_EQ(r.events, (std::vector<std::string>{done(0, "Other/a.bin", 4096), progress(1, 1), finished(1, 0)}));
    EXPECT_NE(r.diagnostics.find("flushing the recovered files failed: Input/output error"), std::string::npos);
  }
}

TEST(RecoveryRun, CancellationSkipsTheRemainingFilesSilently) {
  const Bytes volume = testing::pseudo_random_bytes(64 * 1024, 3);
  std::vector<RecoverRequest> five;
  for (int i = 0; i < 5; ++i) five.push_back(carved(static_cast<uint64_t>(i) * 1000, 1000, "f.txt"));
  {
    SCOPED_TRACE("cancel while the third file is copied");
    MemoryVolumeReader reader(volume);
    CancelFlag cancel = make_cancel_flag();
    reader.cancel_during(3, cancel);
    TempDir d;
    const RunResult r = run(d.path(), five, reader, cancel);
    EXPECT_EQ(r.answer, 3u);
    EXPECT_EQ(r.events, (std::vector<std::string>{done(0, "Documents/f.txt", 1000), progress(1, 5),
                                                  done(1000, "Documents/f (2).txt", 1000, "null", "f.txt"), progress(2, 5),
                                                  done(2000, "Documents/f (3).txt", 1000, "null", "f.txt"), progress(3, 5),
                                                  finished(3, 0)}));
    EXPECT_EQ(std::distance(fs::directory_iterator(d / "Documents"), fs::directory_iterator()), 3);
  }
  {
    SCOPED_TRACE("cancel set before the start");
    MemoryVolumeReader reader(volume);
    CancelFlag cancel = make_cancel_flag();
    cancel->store(true);
    TempDir d;
    const RunResult r = run(d.path(), five, reader, cancel);
    EXPECT_EQ(r.answer, 0u);
    EXPECT_EQ(r.events, std::vector<std::string>{finished(0, 0)});
    EXPECT_TRUE(fs::is_empty(d.path()));
  }
}

TEST(RecoveryRun, NamesFoldersAndRepairNotes) {
  KD_REQUIRE_REPAIR_FIXTURES();
  const auto& fx = testing::repair_fixtures();
  // The volume: a photo followed by junk, then a database and its log.
  Bytes volume = fx.bytes("photo.jpg");
  const uint64_t photo_len = volume.size();
  for (int i = 0; i < 777; ++i) volume.push_back(static_cast<uint8_t>(i % 100));
  const uint64_t db_at = volume.size();
  const Bytes db = fx.bytes("wal/notes.db"), wal = fx.bytes("wal/notes.db-wal");
  volume.insert(volume.end(), db.begin(), db.end());
  const uint64_t wal_at = volume.size();
  volume.insert(volume.end(), wal.begin(), wal.end());
  MemoryVolumeReader reader(volume);

  TempDir root;
  const fs::path dest = root / "out";
  fs::create_directories(dest);
  fs::create_directory_symlink(root.path(), dest / "Images");  // planted: never entered
  // An earlier run's database of the same name: this run's gets another
  // number than its log, which is still paired with it.
  fs::create_directories(dest / "data");
  testing::write_file(dest / "data/notes.db", std::string("earlier run"));
  const std::vector<RecoverRequest> files = {
      {FileSource::Carved, 0, "carved.jpg", "", photo_len + 777},
      {FileSource::NtfsMft, 0, "photo.jpg", "\\Users\\bob\\Pictures\\photo.jpg", photo_len + 777},
      {FileSource::FatDirectory, db_at, "notes.db", "\\data", db.size()},
      {FileSource::FatDirectory, 0, "", "\\data", 3},
      // The log comes later in the run than its database.
      {FileSource::FatDirectory, wal_at, "notes.db-wal", "\\data", wal.size()},
  };
  const RunResult r = run(dest, files, reader);
  EXPECT_EQ(r.answer, 4u);
  ASSERT_EQ(r.events.size(), 11u);
  EXPECT_EQ(r.events[0], failed(0, "carved.jpg", "\\\"Images\\\" is a symbolic link; nothing is written through one"));
  EXPECT_EQ(r.events[2], done(0, "Users/bob/Pictures/photo.jpg", photo_len + 777,
                              "\"trimmed bytes after end-of-image marker; the file as recovered is kept as "
                              "photo (as recovered).jpg\""));
  // The database's FileDone waits for the log pass, which it reports: the
  // log was replayed, and the file as recovered is kept under that name.
  EXPECT_EQ(r.events[4], progress(3, 5));
  EXPECT_EQ(r.events[5], done(0, "data/recovered_0", 3));
  EXPECT_EQ(r.events[7], done(wal_at, "data/notes.db-wal", wal.size()));
  EXPECT_EQ(r.events[8], progress(5, 5));
  EXPECT_EQ(Json::parse(r.events[9]),
            Json::parse(R"({"type":"FileDone","data":{"record_number":)" + std::to_string(db_at) +
                        R"(,"name":"data/notes (2).db","bytes":)" + std::to_string(db.size()) +
                        R"(,"repair":"replayed committed WAL frames and fixed page count; the file as recovered is )"
                        R"(kept as notes (2) (as recovered).db","wal_replayed":true,)"
                        R"("kept_as":"data/notes (2) (as recovered).db","requested_name":"notes.db"}})"));
  EXPECT_EQ(r.events[10], finished(4, 1));
  EXPECT_EQ(read_file(dest / "Users/bob/Pictures/photo.jpg"), fx.bytes("photo.jpg"));
  // The deferred pass's note also goes to the diagnostic stream.
  EXPECT_EQ(r.diagnostics, "[recover] " + (dest / "data/notes (2).db").string() +
                               ": replayed committed WAL frames and fixed page count; the file as recovered is "
                               "kept as notes (2) (as recovered).db\n");
  EXPECT_EQ(testing::sqlite_integrity(dest / "data/notes (2).db"), "ok\n");
  EXPECT_EQ(read_file(dest / "data/notes (2) (as recovered).db"), db);
  EXPECT_EQ(read_file(dest / "data/notes.db"), (Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'r', 'u', 'n'}));
  // Nothing was written through the planted link.
  for (const auto& e : fs::directory_iterator(root.path())) {
    EXPECT_TRUE(e.path().filename() == "out") << e.path();
  }
}

// A file takes its name only once its bytes are on the disk: while the
// second file is copied it has only its temporary name; every file's flush
// is of the temporary file, before it is named; the names a
// request asked for that the files did not get, and the request's word
// that a first letter is unknown, come back in FileDone.
std::vector<std::string> flushed_paths;
int recording_flush(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  flushed_paths.push_back(n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string());
  return ::fdatasync(fd);
}

class PeekingReader final : public FileReader {
 public:
  PeekingReader(Bytes volume, fs::path dest) : volume_(std::move(volume)), dest_(std::move(dest)) {}
  CopyResult copy(const RecoverRequest& r, OutputFile& out) override {
    if (++copies_ == 2) {
      second_named_ = fs::exists(dest_ / "Other/b.bin");
      second_partial_ = fs::exists(dest_ / "Other/b.bin.partial");
    }
    return copy_volume_range(volume_, r.record_number, r.size, out);
  }
  bool second_named_ = true, second_partial_ = false;

 private:
  MemoryReader volume_;
  fs::path dest_;
  int copies_ = 0;
};

TEST(RecoveryRun, AFileGetsItsNameOnlyOnceFlushed) {
  const Bytes volume = testing::pseudo_random_bytes(64 * 1024, 9);
  TempDir d;
  PeekingReader reader(volume, d.path());
  flushed_paths.clear();
  RecoverRequest asked = carved(4096, 100, "b.bin");
  asked.first_letter_unknown = true;
  const RunResult r = run(d.path(), {carved(0, 100, "a.bin"), asked, carved(0, 10, "a:b.bin")}, reader,
                          make_cancel_flag(), {recording_flush, ::syncfs});
  EXPECT_FALSE(reader.second_named_);
  EXPECT_TRUE(reader.second_partial_);
  ASSERT_EQ(flushed_paths.size(), 3u);
  for (const std::string& p : flushed_paths) EXPECT_TRUE(p.ends_with(".partial")) << p;
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          done(0, "Other/a.bin", 100), progress(1, 3),
                          R"({"type":"FileDone","data":{"record_number":4096,"name":"Other/b.bin","bytes":100,)"
                          R"("repair":null,"first_letter_unknown":true}})",
                          progress(2, 3), done(0, "Other/a_b.bin", 10, "null", "a:b.bin"), progress(3, 3),
                          finished(3, 0)}));
  EXPECT_EQ(read_file(d / "Other/b.bin"), Bytes(volume.begin() + 4096, volume.begin() + 4196));
  for (const auto& e : fs::recursive_directory_iterator(d.path())) {
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace kd
