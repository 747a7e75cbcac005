// Carved files and two-fragment photos read back from a volume's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "testing/carve_fixtures.h"
#include "outfile/safe_write.h"
#include "recovery/carved_copy.h"
#include "recovery/volume_file_reader.h"
#include "testing/test_support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;
using carve_test::Bytes;

// A volume with carved files only: records of a file system are refused.
class CarvedOnlyReader final : public VolumeFileReader {
 public:
  using VolumeFileReader::VolumeFileReader;

 protected:
  // Reached only if a request is not treated as carved; its error text would then show up in the
  // results below.
  CopyResult copy_recorded(const RecoverRequest&, OutputFile&) override {
    return unexpected(std::string("not a carved file"));
  }
};

TEST(CarvedRecovery, RangesAndTwoFragmentPhotos) {
  const Bytes& jpeg = carve_test::Fixtures::get()["jpeg_big"];
  // The photo must be well over the 8192 bytes of its first piece, or there would be no second
  // fragment to find.
  ASSERT_GT(jpeg.size(), 40'000u);
  // Byte 49152, which comes back as the record_number in the first event: carved requests are
  // identified by their offset.
  const uint64_t start = 12 * 4096;
  const Bytes img = carve_test::two_fragment_image(jpeg, start, 8192, 90'112, 400'000);
  MemoryReader volume(img);
  CarvedOnlyReader reader(volume, img.size());

  testing::TempDir d;
  auto dest = outfile::create_destination_dir(d.path().string());
  ASSERT_TRUE(dest);
  // Three requests succeed and two fail. The first two share an offset: as CarvedFragmented the
  // whole photo is rebuilt and the size of 0 is not relied on, while as Carved just the 8192 bytes
  // asked for are copied.
  const std::vector<RecoverRequest> files = {
      {FileSource::CarvedFragmented, start, "carved_frag.jpg", "", 0},
      {FileSource::Carved, start, "first_piece.jpg", "", 8192},
      {FileSource::Carved, 100, "empty.bin", "", 0},
      {FileSource::CarvedFragmented, 4096, "nothing.jpg", "", 0},
      {FileSource::Carved, uint64_t{1} << 63, "far.bin", "", 10},
  };
  RecordingEventSink sink;
  std::ostringstream diag;
  const auto recovered = run_recovery(sink, d.path().string(), *dest, files, make_cancel_flag(), reader, diag);
  ASSERT_TRUE(recovered) << recovered.error();
  // The empty file counts as recovered; the two failures neither count nor stop the run.
  EXPECT_EQ(*recovered, 3u);
  const auto ev = sink.events();
  // Results sit at even indexes, two events apart per file: the request at index i is checked at
  // ev[2 * i], so nothing.jpg, at index 3, is ev[6].
  ASSERT_EQ(ev.size(), 11u);
  // The photo is whole again: no repair note.
  EXPECT_EQ(ev[0].payload, R"({"type":"FileDone","data":{"record_number":49152,"name":"Images/carved_frag.jpg","bytes":)" +
                               std::to_string(jpeg.size()) + R"(,"repair":null}})");
  EXPECT_EQ(testing::read_file(d / "Images/carved_frag.jpg"), jpeg);
  // The first piece alone gets its end marker from the repair step.
  Bytes first(img.begin() + static_cast<long>(start), img.begin() + static_cast<long>(start + 8192));
  // FF D9 is the JPEG end-of-image marker, so the repaired file is 8194 bytes long.
  first.push_back(0xFF);
  first.push_back(0xD9);
  EXPECT_EQ(testing::read_file(d / "Images/first_piece.jpg"), first);
  EXPECT_EQ(fs::file_size(d / "Other/empty.bin"), 0u);
  EXPECT_NE(ev[2].payload.find("\"repair\":\"appended missing end-of-image marker\""), std::string::npos);
  EXPECT_EQ(ev[6].payload,
            R"({"type":"FileFailed","data":{"record_number":4096,"name":"Images/nothing.jpg","error":"no bifragment JPEG at this offset"}})");
  // An offset of 2^63 is turned down with the reader's own range message, not with the "negative
  // seek position" of copy_volume_range.
  EXPECT_EQ(ev[8].payload,
            R"({"type":"FileFailed","data":{"record_number":9223372036854775808,"name":"Other/far.bin","error":"the carved file runs past the end of the volume (10 bytes from offset 9223372036854775808) and no file is carved at this offset"}})");
}

}  // namespace
}  // namespace kd
