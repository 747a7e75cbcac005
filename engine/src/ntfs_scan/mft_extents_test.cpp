// An MFT whose $DATA continues in an extension record: the reader and the
// MFT pass follow every extent, not just the one in record 0.
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/file_name.h"
#include "ntfs/testdata/synthetic_ntfs.h"
#include "ntfs/volume.h"
#include "ntfs_scan/mft_pass.h"
#include "testing/ntfs_scan_support.h"

namespace kd {
namespace {

using testing::scan_ntfs_volume;

using kd::testing::SyntheticNtfs;

// Puts one file on each side of the split at record 32: record 20 lies in the first extent and
// record 40 in the second, so a reader that knows only the extent in record 0 can find just
// early.txt.
std::vector<uint8_t> split_mft_image(bool extension_belongs_to_mft) {
  SyntheticNtfs v(64, 16, /*split_at*/ 32);
  v.set_record(20, v.file("early.txt", 5, 5000, v.data_lcn(), true));
  v.set_record(40, v.file("late.txt", 5, 9000, v.data_lcn() + 2, true));
  auto img = v.image();
  if (!extension_belongs_to_mft) {
    // Record 15 now claims to belong to record 7.
    auto damaged = v.mft_bytes();
    // The low 48 bits hold the record number and the high 16 the sequence number: record 7,
    // sequence 1. The field is clear of the last two bytes of a sector, which the fix-ups replace,
    // so the record still parses.
    kd::testing::put_le(damaged, 15 * 1024 + 0x20, (uint64_t{1} << 48) | 7, 8);
    // In the image the MFT starts at byte 4 * 4096, so the field is at 16384 + 15360 + 32 = 31776.
    std::memcpy(img.data() + 4 * 4096 + 15 * 1024 + 0x20, damaged.data() + 15 * 1024 + 0x20, 8);
  }
  return img;
}

// Collects paths over all batches, in the order sent. `error` must not be null and is written only
// when the scan fails; names sent before a failure are still returned.
std::vector<std::string> scanned_names(const ByteReader& stream, const ntfs::NtfsVolume& volume, std::string* error,
                                       Json* finished = nullptr) {
  RecordingEventSink sink;
  auto r = scan_ntfs_volume(sink, volume, stream, false, make_cancel_flag(), false);
  if (!r) *error = r.error();
  std::vector<std::string> names;
  for (const auto& ev : sink.events()) {
    const auto j = Json::parse(ev.payload);
    if (j["type"] == "EntryBatch") {
      for (const auto& e : j["data"]) names.push_back(e["path"].get<std::string>());
    }
    if (j["type"] == "Finished" && finished) *finished = j["data"];
  }
  return names;
}

TEST(NtfsMftExtents, AllExtentsAreFollowed) {
  MemoryReader stream(split_mft_image(true));
  auto volume = ntfs::open_ntfs_volume(stream);
  ASSERT_TRUE(volume.has_value()) << volume.error().text();
  // The message dereferences the optional only when the expectation fails, which is when it holds
  // a value.
  EXPECT_FALSE(volume->mft_problem().has_value()) << *volume->mft_problem();
  ASSERT_EQ(volume->mft_runs().size(), 2u);
  EXPECT_EQ(volume->mft_record_count(), 64u);
  auto rec = volume->read_record(stream, 40);
  ASSERT_TRUE(rec.has_value()) << rec.error().text();
  auto name = ntfs::preferred_file_name(ntfs::walk_attributes(*volume, stream, *rec));
  ASSERT_TRUE(name.has_value() && name->has_value());
  EXPECT_EQ((*name)->name_utf8(), "late.txt");

  std::string error;
  // Both files have the root (record 5) as parent, so path_of adds no folder.
  EXPECT_EQ(scanned_names(stream, *volume, &error), (std::vector<std::string>{"\\early.txt", "\\late.txt"}));
  EXPECT_EQ(error, "");
}

TEST(NtfsMftExtents, ForeignExtensionRecordIsRefused) {
  MemoryReader stream(split_mft_image(false));
  auto volume = ntfs::open_ntfs_volume(stream);
  // A refused extension does not stop the volume from opening; it is reported through
  // mft_problem().
  ASSERT_TRUE(volume.has_value());
  ASSERT_TRUE(volume->mft_problem().has_value());
  EXPECT_NE(volume->mft_problem()->find("belongs to record 7"), std::string::npos) << *volume->mft_problem();
  EXPECT_TRUE(volume->read_record(stream, 20).has_value());
  auto late = volume->read_record(stream, 40);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().text().find("could not be located"), std::string::npos) << late.error().text();
  // The scan lists what it can read, passes over the records where the MFT
  // is lost (32 to 63) and ends with Finished counting them.
  std::string error;
  Json finished;
  EXPECT_EQ(scanned_names(stream, *volume, &error, &finished), std::vector<std::string>{"\\early.txt"});
  EXPECT_EQ(error, "");
  // All 64 records fit in one piece, whose read fails; settle_records then retries them singly and
  // counts 64 - 32 = 32.
  EXPECT_EQ(finished["unreadable_records"], 32);
}

}  // namespace
}  // namespace kd
