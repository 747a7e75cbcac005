// Listing and saving the data streams of NTFS records: on volumes built in
// memory (attribute lists, extents, damage, case-blind names, safe output
// names) and on a volume written through ntfs-3g (streams made as extended
// attributes, sleuthkit's istat as the oracle).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "device/device_reader.h"
#include "ntfs/testdata/synthetic_ntfs.h"
#include "preview/ntfs_streams.h"
#include "preview/stream_save.h"
#include "testing/preview_disk.h"
#include "testing/disk_images.h"
#include "testing/test_support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testing::SyntheticNtfs;

Bytes text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// An attribute-list entry that carries the attribute's name.
Bytes named_list_entry(uint32_t type, const std::string& name, uint64_t vcn, uint64_t record, uint16_t id) {
  Bytes e = testing::attribute_list_entry(type, vcn, record, id);
  const Bytes n = testing::utf16le(name);
  e[6] = static_cast<uint8_t>(name.size());
  e.resize(26);
  e.insert(e.end(), n.begin(), n.end());
  e.resize((e.size() + 7) / 8 * 8);
  testing::put_le(e, 4, e.size(), 2);
  return e;
}

// Records 16 to 20 of a small synthetic volume:
//  16 photo.jpg: contents, "Zone.Identifier" (26 bytes), "empty" (0 bytes)
//  17 split.bin: through an attribute list, "big" in two extents held by
//     extension record 18
//  19 broken.bin: its attribute list names record 40, which is no record
//  20 a folder
struct SyntheticStreams {
  static constexpr std::string_view kZone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  Bytes image;
  Bytes big;  // the bytes of split.bin's "big"

  SyntheticStreams() {
    using namespace testing;
    SyntheticNtfs v(64);
    const uint64_t t = 133'000'000'000'000'000ull;
    const uint64_t lcn = v.data_lcn();
    const auto si = resident_attribute(0x10, standard_information_value(t, t), 0);
    const auto fn = [&](const std::string& n) { return resident_attribute(0x30, file_name_value(5, n, t, 0), 2); };

    NonResidentSpec content;
    content.runs = {{lcn, 2, false}};
    content.data_size = content.initialized_size = 5000;
    content.allocated_size = 8192;
    content.id = 3;
    v.set_record(16, file_record({si, fn("photo.jpg"), non_resident_attribute(content),
                                  resident_attribute(0x80, text_bytes(kZone), 4, "Zone.Identifier"),
                                  resident_attribute(0x80, {}, 5, "empty")},
                                 0));

    Bytes list;
    for (const auto& e : {attribute_list_entry(0x10, 0, 17, 0), attribute_list_entry(0x30, 0, 17, 2),
                          attribute_list_entry(0x80, 0, 17, 3), named_list_entry(0x80, "big", 0, 18, 0),
                          named_list_entry(0x80, "big", 1, 18, 1)}) {
      list.insert(list.end(), e.begin(), e.end());
    }
    v.set_record(17, file_record({si, resident_attribute(0x20, list, 4), fn("split.bin"),
                                  resident_attribute(0x80, text_bytes("abc"), 3)},
                                 1));
    NonResidentSpec first, second;
    first.name = second.name = "big";
    first.runs = {{lcn + 2, 1, false}};
    first.data_size = first.initialized_size = 6000;
    first.allocated_size = 8192;
    second.runs = {{lcn + 5, 1, false}};
    second.lowest_vcn = 1;
    second.id = 1;
    v.set_record(18, file_record({non_resident_attribute(first), non_resident_attribute(second)}, 1, 17));

    Bytes broken;
    for (const auto& e : {attribute_list_entry(0x30, 0, 19, 2), named_list_entry(0x80, "lost", 0, 40, 0)}) {
      broken.insert(broken.end(), e.begin(), e.end());
    }
    v.set_record(19, file_record({si, resident_attribute(0x20, broken, 4), fn("broken.bin")}, 1));
    v.set_record(20, v.folder("Album", 5, true));

    image = v.image();
    big = testing::pseudo_random_bytes(6000, 7);
    std::copy(big.begin(), big.begin() + 4096, image.begin() + static_cast<ptrdiff_t>((lcn + 2) * 4096));
    std::copy(big.begin() + 4096, big.end(), image.begin() + static_cast<ptrdiff_t>((lcn + 5) * 4096));
  }
};

TEST(NtfsStreams, ListingInMemory) {
  SyntheticStreams s;
  MemoryReader m(s.image);
  auto photo = list_record_streams(m, 16);
  ASSERT_TRUE(photo) << photo.error();
  EXPECT_EQ(*photo, (std::vector<StreamInfo>{
                        {"", 5000, false, false, false}, {"Zone.Identifier", 26, true, false, false}, {"empty", 0, true, false, false}}));
  EXPECT_EQ(json_dump(stream_list_json(*photo)),
            R"([{"name":"","size":5000,"resident":false,"compressed":false,"sparse":false},)"
            R"({"name":"Zone.Identifier","size":26,"resident":true,"compressed":false,"sparse":false},)"
            R"({"name":"empty","size":0,"resident":true,"compressed":false,"sparse":false}])");

  // The second extent of "big" is the same stream, not one of its own.
  auto split = list_record_streams(m, 17);
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(*split, (std::vector<StreamInfo>{{"", 3, true, false, false}, {"big", 6000, false, false, false}}));

  auto folder = list_record_streams(m, 20);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder->empty());

  const struct {
    uint64_t record;
    std::string error_prefix;
  } failures[] = {
      {19, "ntfs parser error: extension record 40 of record 19 cannot be read: "},
      {1000, "ntfs parser error: "},
  };
  for (const auto& f : failures) {
    auto r = list_record_streams(m, f.record);
    ASSERT_FALSE(r) << f.record;
    EXPECT_EQ(r.error().rfind(f.error_prefix, 0), 0u) << r.error();
  }
}

TEST(NtfsStreams, SavingInMemory) {
  SyntheticStreams s;
  MemoryReader m(s.image);
  testing::TempDir d;
  const auto dest = d / "out";
  const auto save = [&](uint64_t record, const std::string& file, const std::string& stream) {
    return save_record_stream(m, {record, file, stream, dest.string()});
  };

  // Refusals leave nothing behind, not even the folder.
  const struct {
    uint64_t record;
    const char* stream;
    std::string error;
  } refusals[] = {
      {16, "", std::string(kDefaultStreamRefusal)},
      {16, "nope", R"(ntfs parser error: record has no "nope" $DATA stream)"},
      {20, "x", "ntfs parser error: cannot recover a directory as file data"},
      {19, "lost", "ntfs parser error: extension record 40 of record 19 cannot be read: "},
  };
  for (const auto& r : refusals) {
    auto got = save(r.record, "f", r.stream);
    ASSERT_FALSE(got) << r.stream;
    EXPECT_EQ(got.error().substr(0, r.error.size()), r.error);
  }
  EXPECT_FALSE(fs::exists(dest));

  // The name is matched without regard to case; the output carries the asked name.
  auto a = save(16, "photo.jpg", "zone.IDENTIFIER");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, 26u);
  EXPECT_EQ(testing::read_file(dest / "photo.jpg.zone.IDENTIFIER"), text_bytes(SyntheticStreams::kZone));

  // A file already there, the user's own or an earlier save, is never touched.
  testing::write_file(dest / "photo.jpg.Zone.Identifier", std::string("mine"));
  for (const char* expect : {"photo.jpg.Zone (2).Identifier", "photo.jpg.Zone (3).Identifier"}) {
    auto again = save(16, "photo.jpg", "Zone.Identifier");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(testing::read_file(dest / expect), text_bytes(SyntheticStreams::kZone)) << expect;
  }
  EXPECT_EQ(testing::read_file(dest / "photo.jpg.Zone.Identifier"), text_bytes("mine"));

  // Both extents of a stream, an empty stream, and an unsafe owning name.
  auto big = save(17, "split.bin", "big");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(*big, 6000u);
  EXPECT_EQ(testing::read_file(dest / "split.bin.big"), s.big);
  auto empty = save(16, "a:b/../c", "empty");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0u);
  EXPECT_TRUE(fs::is_regular_file(dest / "a_b_.._c.empty"));

  // A destination that cannot be a folder.
  testing::write_file(d / "plain", std::string("x"));
  auto blocked = save_record_stream(m, {16, "p", "empty", (d / "plain").string()});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), (d / "plain").string() + ": Not a directory");

  // No NTFS boot sector: the volume reader's own text, without a prefix.
  MemoryReader zeros(Bytes(1 << 16, 0));
  auto not_ntfs = save_record_stream(zeros, {16, "p", "empty", dest.string()});
  ASSERT_FALSE(not_ntfs);
  EXPECT_EQ(not_ntfs.error().find("ntfs parser error"), std::string::npos) << not_ntfs.error();
  auto not_ntfs_list = list_record_streams(zeros, 16);
  ASSERT_FALSE(not_ntfs_list);
  EXPECT_EQ(not_ntfs_list.error(), not_ntfs.error());
}

// The $DATA attributes istat shows for a record, in its order.
std::vector<StreamInfo> istat_streams(const fs::path& image, uint64_t offset_sectors, uint64_t record) {
  auto r = testing::run_command("istat -o " + std::to_string(offset_sectors) + " " +
                                    testing::shell_quote(image.string()) + " " + std::to_string(record),
                                60);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Lines like "Type: $DATA (128-4)   Name: summary   Non-Resident, Sparse   size: 900".
  std::vector<StreamInfo> out;
  std::istringstream lines(r.output);
  std::string l;
  while (std::getline(lines, l)) {
    if (!l.starts_with("Type: $DATA (128-")) continue;
    const size_t name_at = l.find("Name: ");
    if (name_at == std::string::npos) continue;
    const size_t name_begin = name_at + 6;
    size_t kind_at = std::string::npos;
    bool resident = false;
    for (size_t i = name_begin + 1; i < l.size(); ++i) {
      if (l[i - 1] != ' ' && l[i - 1] != '\t') continue;
      if (l.compare(i, 8, "Resident") == 0 || l.compare(i, 12, "Non-Resident") == 0) {
        kind_at = i;
        resident = l[i] == 'R';
        break;
      }
    }
    const size_t size_at = l.find("size: ", kind_at == std::string::npos ? 0 : kind_at);
    if (kind_at == std::string::npos || size_at == std::string::npos) continue;
    std::string name = l.substr(name_begin, kind_at - name_begin);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    const std::string flags = l.substr(kind_at, size_at - kind_at);
    out.push_back({name == "N/A" ? "" : name, std::stoull(l.substr(size_at + 6)), resident,
                   flags.find(", Compressed") != std::string::npos,
                   flags.find(", Sparse") != std::string::npos});
  }
  return out;
}

TEST(NtfsStreams, OnAVolumeWrittenByNtfs3g) {
  KD_REQUIRE_PREVIEW_DISK(disk);
  KD_REQUIRE_TOOL("istat");
  testing::ScopedSpeedLimit fast(2048);
  const VolumeSource ntfs = disk->ntfs();
  const uint64_t sector = testing::PreviewDisk::kNtfsOffset / 512;

  for (const char* name : {"photo.jpg", "Packed\\log.txt", "holes.bin", "Album", "notes.txt"}) {
    SCOPED_TRACE(name);
    const auto& f = disk->file("ntfs", name);
    auto got = list_streams_worker(ntfs, f.record.value_or(0));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, istat_streams(disk->image, sector, *f.record));
  }
  // What the oracle says, spelt out for the record with the streams.
  const auto& photo = disk->file("ntfs", "photo.jpg");
  auto streams = list_streams_worker(ntfs, *photo.record);
  ASSERT_TRUE(streams);
  ASSERT_EQ(streams->size(), 3u);
  EXPECT_EQ((*streams)[2], (StreamInfo{"Zone.Identifier", 26, true, false, false}));
  EXPECT_TRUE(list_streams_worker(ntfs, *disk->file("ntfs", "Packed\\log.txt").record)->at(0).compressed);
  EXPECT_TRUE(list_streams_worker(ntfs, *disk->file("ntfs", "holes.bin").record)->at(0).sparse);

  // Both streams saved byte for byte (the deleted file's clusters are still intact).
  testing::TempDir d;
  for (const auto& [stream, asked] : {std::pair{"Zone.Identifier", "ZONE.identifier"}, {"thumbnail", "thumbnail"}}) {
    const auto& f = disk->file("ntfs", std::string("photo.jpg:") + stream);
    auto n = recover_alternate_stream_worker(ntfs, {*photo.record, "photo.jpg", asked, d.path().string()});
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, f.size);
    EXPECT_EQ(testing::sha256_file_hex(d / (std::string("photo.jpg.") + asked)), f.sha256) << stream;
  }

  // Not NTFS, a record past the MFT, a device that cannot be opened.
  auto fat = list_streams_worker(disk->fat(), 5);
  ASSERT_FALSE(fat);
  EXPECT_EQ(fat.error().find("ntfs parser error"), std::string::npos) << fat.error();
  auto far = list_streams_worker(ntfs, 1'000'000);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().rfind("ntfs parser error: ", 0), 0u) << far.error();
  auto missing = list_streams_worker({"/nonexistent/kd-device", 0, 0, false}, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "platform error: open(/nonexistent/kd-device) failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kd
