// Fuzzes the attribute walk, value reading and the MFT pass on a small
// volume whose records 16 to 23 and first data clusters are the input
// XORed onto valid ones: attribute lists into extension records, data runs,
// compressed and sparse values, names and paths.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/event_sink.h"
#include "ntfs/attribute_walk.h"
#include "ntfs/file_name.h"
#include "ntfs/layout.h"
#include "ntfs/stream_content.h"
#include "ntfs/testdata/synthetic_ntfs.h"
#include "ntfs/volume.h"
#include "ntfs_scan/mft_pass.h"
#include "ntfs_scan/recoverability.h"

namespace {

using kd::testing::SyntheticNtfs;

struct Base {
  std::vector<uint8_t> image;
  uint64_t mft_offset = 0, data_offset = 0;
};

const Base& base() {
  static const Base b = [] {
    SyntheticNtfs v(64, 32);
    Base out;
    v.set_record(16, v.folder("dir", 5, true));
    v.set_record(17, v.file("a.txt", 16, 5000, v.data_lcn(), true));
    v.set_record(18, v.file("b.bin", 16, 20000, v.data_lcn() + 2, false));
    // A file whose $DATA continues in extension record 20 through a list.
    kd::testing::NonResidentSpec first, second;
    // Compressed: unit 0 is two clusters of data then 14 sparse ones.
    first.runs = {{v.data_lcn() + 8, 2, false}};
    second.runs = {{0, 14, true}};
    second.lowest_vcn = 2;
    first.data_size = first.initialized_size = 60000;
    first.allocated_size = 65536;
    first.id = 3;
    second.id = 0;
    first.flags = second.flags = 0x0001;
    std::vector<uint8_t> list;
    for (const auto& e : {kd::testing::attribute_list_entry(0x30, 0, 19, 2),
                          kd::testing::attribute_list_entry(0x80, 0, 19, 3),
                          kd::testing::attribute_list_entry(0x80, 2, 20, 0)}) {
      list.insert(list.end(), e.begin(), e.end());
    }
    const uint64_t t = 133'000'000'000'000'000ull;
    v.set_record(19, kd::testing::file_record(
                         {kd::testing::resident_attribute(0x20, list, 4),
                          kd::testing::resident_attribute(0x30, kd::testing::file_name_value(16, "c.lst", t, 60000), 2),
                          kd::testing::non_resident_attribute(first)},
                         0));
    v.set_record(20, kd::testing::file_record({kd::testing::non_resident_attribute(second)}, 0, 19));
    out.image = v.image();
    out.mft_offset = 4 * SyntheticNtfs::kCluster;
    out.data_offset = v.data_lcn() * SyntheticNtfs::kCluster;
    return out;
  }();
  return b;
}

class NullSink final : public kd::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Base& b = base();
  std::vector<uint8_t> img = b.image;
  // The first 8 KiB go onto records 16-23, the rest onto the data clusters.
  for (size_t i = 0; i < size; ++i) {
    const size_t at = i < 8192 ? b.mft_offset + 16 * 1024 + i : b.data_offset + (i - 8192);
    if (at < img.size()) img[at] ^= data[i];
  }
  kd::MemoryReader stream(std::move(img));
  auto volume = kd::ntfs::open_ntfs_volume(stream);
  if (!volume) return 0;
  auto ctx = kd::open_ntfs_scan(*volume, stream);
  std::vector<uint8_t> buf(65536);
  for (uint64_t n = 16; n < 24; ++n) {
    auto rec = volume->read_record(stream, n);
    if (!rec) continue;
    auto walk = kd::ntfs::walk_attributes(*volume, stream, *rec);
    (void)kd::ntfs::preferred_file_name(walk);
    (void)kd::ntfs::read_standard_information(walk);
    if (ctx) (void)kd::overwritten_fraction(*ctx, walk);
    for (const auto& a : walk.attributes) {
      if (a.type != kd::ntfs::kAttrData) continue;
      auto content = kd::ntfs::StreamContent::open(*volume, walk, a);
      if (!content) continue;
      // At most 1 MiB per stream: sizes from a damaged record can be anything.
      for (int k = 0; k < 16; ++k) {
        auto got = content->read(stream, buf);
        if (!got || *got == 0) break;
      }
    }
  }
  NullSink sink;
  (void)kd::run_ntfs_scan_passes(sink, *volume, stream, kd::make_cancel_flag(), true);
  return 0;
}
