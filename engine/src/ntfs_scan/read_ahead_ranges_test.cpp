// What a recovery reads ahead of an NTFS file: its MFT record (Locations),
// then the runs of its unnamed data stream in the record (Data), whose bytes
// are the file's own as icat gives them (for a sparse stream mapped through
// an attribute list: its allocated runs in the record's first extent);
// nothing for a resident stream or a directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "device/device_reader.h"
#include "ntfs/testdata/ntfs_fixtures.h"
#include "ntfs_scan/ntfs_file_system.h"
#include "testing/test_support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;

TEST(NtfsFileSystem, ReadAheadRangesAreTheRecordThenTheDataRuns) {
  KD_REQUIRE_NTFS_FIXTURES(fx);
  testing::TempDir work;
  std::map<std::string, testing::FlsEntry> entries;
  for (auto& e : testing::fls_entries(fx->base, false)) entries.emplace(e.path, e);
  auto reader = open_device_reader(fx->base.string(), fs::file_size(fx->base), 0);
  ASSERT_TRUE(reader);
  auto boot = probe_ntfs_file_system(*reader);
  ASSERT_TRUE(boot) << boot.error().text();
  auto opened = open_ntfs_file_system(*reader, *boot);
  ASSERT_TRUE(opened) << opened.error().text();
  FileSystem& ntfs = **opened;
  ASSERT_TRUE(ntfs.read_ahead_data_from_records());

  enum Data { Whole, Start, None };
  struct Row {
    std::string path;
    Data data;  // what the Data ranges' bytes are of the file's
  };
  const Row rows[] = {
      {"Users/Ann/Docs/report.bin", Whole},  // deleted, 100 KiB
      {"Projects/old/data.bin", Whole},      // deleted, 50,000 bytes
      {"Users/Ann/notes.txt", None},         // resident
      {"Projects/old", None},                // a folder
      {"Keep/live_frag.bin", Start},         // sparse, the extents past the first through its attribute list
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    ASSERT_TRUE(entries.count(r.path));
    const testing::FlsEntry& e = entries.at(r.path);
    const std::string name = fs::path(r.path).filename().string();
    const FoundFileRef ref{FileSource::NtfsMft, e.record, 0, name};

    std::vector<VolumeRange> at;
    ntfs.read_ahead_ranges(ref, UINT64_MAX, FileSystem::ReadAhead::Locations, at);
    ASSERT_EQ(at.size(), 1u);
    auto record = reader->read_bytes_at(at[0].offset, static_cast<size_t>(at[0].length));
    ASSERT_TRUE(record);
    EXPECT_EQ(std::string(record->begin(), record->begin() + 4), "FILE");
    EXPECT_EQ(record->size(), 1024u);

    std::vector<VolumeRange> data;
    ntfs.read_ahead_ranges(ref, UINT64_MAX, FileSystem::ReadAhead::Data, data);
    if (r.data == None) {
      EXPECT_TRUE(data.empty());
      continue;
    }
    ASSERT_FALSE(data.empty());
    std::vector<uint8_t> got;
    for (const VolumeRange& v : data) {
      auto bytes = reader->read_bytes_at(v.offset, static_cast<size_t>(v.length));
      ASSERT_TRUE(bytes);
      got.insert(got.end(), bytes->begin(), bytes->end());
    }
    auto oracle = testing::icat_bytes(fx->base, e.address, work.path());
    ASSERT_TRUE(oracle);
    if (r.data == Start) {
      EXPECT_LT(got.size(), oracle->size());
      continue;
    }
    EXPECT_EQ(got, *oracle);

    // A limit cuts the runs.
    std::vector<VolumeRange> first;
    ntfs.read_ahead_ranges(ref, 5000, FileSystem::ReadAhead::Data, first);
    uint64_t total = 0;
    for (const VolumeRange& v : first) total += v.length;
    EXPECT_EQ(total, 5000u);
  }
}

}  // namespace
}  // namespace kd
