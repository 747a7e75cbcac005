/*
 * Checks the partition table reader against disk images, some made by real tools and others
 * crafted byte by byte in sparse files. The image tests go through table_of, which gives the
 * reader and the parser the file's own length, so limits are tested against the real end of the
 * image. Crafted sectors come from small builder functions and are written by Image, whose file
 * lives only as long as the object, so it must still exist when the table is read. The last test
 * goes through the storage layer instead and checks which device paths are accepted.
 */
#include "disk/partitions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/boot_sectors.h"
#include "testing/disk_images.h"
#include "testing/sample_machine.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using testing::put_le;
// Positions in these tests are counted in sectors and turned into bytes with this factor: 2048 * S
// is 1048576.
constexpr uint64_t S = 512;

// A failure to open becomes the same string error as a failed read, so callers have one result to
// check. The reader starts at offset 0, as read_partition_table requires.
Expected<std::vector<PartitionInfo>, std::string> table_of(const std::filesystem::path& image) {
  testing::ScopedSpeedLimit fast(2048);
  const uint64_t size = std::filesystem::file_size(image);
  auto r = open_device_reader(image.string(), size, 0);
  if (!r) return unexpected(r.error().text());
  return read_partition_table(*r, size);
}

// One expected partition, with start and length in sectors, not bytes. Index and scheme are
// missing because expect_rows derives the index from the row's position and takes one scheme for
// the whole list.
struct Row {
  uint64_t first_sector, sectors;
  std::string type_code, type_name, name;
  bool logical;
  std::optional<std::string> fs;
};

// The size check is an ASSERT because the loop indexes both lists by the positions of want, and a
// shorter got would be read past its end. The ASSERT returns from this helper only, not from the
// test that called it.
void expect_rows(const std::vector<PartitionInfo>& got, const std::string& scheme,
                 const std::vector<Row>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].index, i + 1);
    EXPECT_EQ(got[i].scheme, scheme);
    EXPECT_EQ(got[i].offset, want[i].first_sector * S);
    EXPECT_EQ(got[i].length, want[i].sectors * S);
    EXPECT_EQ(got[i].type_code, want[i].type_code);
    EXPECT_EQ(got[i].type_name, want[i].type_name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].logical, want[i].logical);
    EXPECT_EQ(got[i].filesystem, want[i].fs);
  }
}

TEST(PartitionTable, MbrWithLogicalPartitionsFromRealTools) {
  KD_REQUIRE_DISK_IMAGES();
  auto got = table_of(testing::disk_images().mbr);
  ASSERT_TRUE(got) << got.error();
  // Logical partitions follow the primary ones and carry on the same index count. The type byte
  // and the file system are separate findings: 0x07 stands beside both Ntfs and ExFat here, so the
  // last column cannot be derived from the type.
  expect_rows(*got, "mbr",
              {{2048, 20480, "0x07", "NTFS / exFAT", "", false, "Ntfs"},
               {22528, 20480, "0x0C", "FAT32", "", false, "Fat32"},
               {45056, 8192, "0x06", "FAT16", "", true, "Fat16"},
               {55296, 8192, "0x01", "FAT12", "", true, "Fat12"},
               {65536, 20480, "0x07", "NTFS / exFAT", "", true, "ExFat"}});
  // The declared size is one sector less than the length, 10485760 - 512 = 10485248, because the
  // NTFS sector count leaves out the last sector, which keeps the backup boot sector.
  EXPECT_EQ(json_dump(partition_info_json((*got)[0])),
            R"({"index":1,"scheme":"mbr","offset":1048576,"length":10485760,"typeCode":"0x07",)"
            R"("typeName":"NTFS / exFAT","name":"","logical":false,"filesystem":"Ntfs",)"
            R"("fsSizeBytes":10485248})");
}

TEST(PartitionTable, GptWithNamesFromRealTools) {
  KD_REQUIRE_DISK_IMAGES();
  auto got = table_of(testing::disk_images().gpt);
  ASSERT_TRUE(got) << got.error();
  const std::string basic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  const std::string linux_fs = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
  // The accented name checks that the entry's UTF-16 text arrives as UTF-8. One type GUID is
  // shared by Ntfs and ExFat rows, and the last row shows that an unnamed partition without a
  // recognised file system is still listed.
  expect_rows(*got, "gpt",
              {{2048, 16384, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System", "EFI system", false, "Fat16"},
               {18432, 32768, basic, "Basic data", "Données", false, "Ntfs"},
               {51200, 32768, basic, "Basic data", "Big sectors", false, "Ntfs"},
               {83968, 16384, basic, "Basic data", "After NTFS", false, "ExFat"},
               {100352, 8192, linux_fs, "Linux filesystem", "", false, std::nullopt}});
}

// A crafted disk image: sectors written into a sparse file.
class Image {
 public:
  // The file is created empty and then grown, so sectors that no test writes read as zero. The
  // counter gives each image its own file name, which lets several be alive at once in the shared
  // directory.
  explicit Image(uint64_t size) : path_(scratch() / ("disk" + std::to_string(next_++) + ".img")) {
    testing::write_file(path_, std::string());
    std::filesystem::resize_file(path_, size);
  }
  // Opening for both reading and writing keeps the existing content; out alone would truncate the
  // file and lose its size and earlier sectors. A write past the end makes the file longer, and
  // with it the disk size that table_of reports.
  void put(uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The file goes with the object, so an Image must not be copied: the first copy destroyed would
  // take the file away from the other. The unique_ptr used for the GPT cases moves ownership
  // without touching the file.
  ~Image() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  // Made on first use and kept until the program exits, so the directory outlives the images that
  // the tests create on their stacks.
  static testing::TempDir& scratch() {
    static testing::TempDir d;
    return d;
  }
  static inline int next_ = 0;
  std::filesystem::path path_;
};

// Values are stored in the sector as given, with no range check, so a test can describe entries
// that the reader has to refuse.
struct Entry {
  uint8_t type;
  uint32_t first, count;
};

// An MBR or EBR sector with up to four entries.
std::vector<uint8_t> table_sector(const std::vector<Entry>& entries) {
  std::vector<uint8_t> s(512, 0);
  // Entries are 16 bytes each from offset 446, with the type at +4, the start at +8 and the count
  // at +12; the second entry's start is thus at 470. Four entries end exactly at 510, where the
  // signature begins, so a fifth would collide with it.
  for (size_t i = 0; i < entries.size(); ++i) {
    s[446 + 16 * i + 4] = entries[i].type;
    put_le(s, 446 + 16 * i + 8, entries[i].first, 4);
    put_le(s, 446 + 16 * i + 12, entries[i].count, 4);
  }
  s[510] = 0x55, s[511] = 0xAA;
  return s;
}

// Fills in only the signature and the three fields that locate the entry array. The checksums stay
// zero, and the tests still expect such a header to be accepted, so they rely on the reader not
// verifying them.
std::vector<uint8_t> gpt_header(uint64_t array_lba, uint32_t count, uint32_t entry_size) {
  std::vector<uint8_t> h(512, 0);
  std::memcpy(h.data(), "EFI PART", 8);
  put_le(h, 72, array_lba, 8);
  put_le(h, 80, count, 4);
  put_le(h, 84, entry_size, 4);
  return h;
}

// The last sector is inclusive: 100 to 199 is 100 sectors. The name field runs from 56 to 128 and
// holds 36 two-byte units, so longer names are cut there. A size above 128 only adds zero bytes
// after the fields.
std::vector<uint8_t> gpt_entry(uint64_t first, uint64_t last, const std::u16string& name = u"x",
                               size_t size = 128) {
  std::vector<uint8_t> e(size, 0);
  const uint8_t basic[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                             0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  std::memcpy(e.data(), basic, 16);
  put_le(e, 32, first, 8);
  put_le(e, 40, last, 8);
  for (size_t i = 0; i < name.size() && i < 36; ++i) put_le(e, 56 + 2 * i, name[i], 2);
  return e;
}

TEST(PartitionTable, MbrEdgesAndExtendedChains) {
  {  // No signature, and a disk smaller than a sector: the empty list.
    Image img(1 << 20);
    auto s = table_sector({{0x83, 2048, 100}});
    s[511] = 0;
    img.put(0, s);
    ASSERT_TRUE(table_of(img.path())->empty());
    Image tiny(300);
    ASSERT_TRUE(table_of(tiny.path())->empty());
  }
  {  // An entry past the disk's end is left out; the next takes its index.
    Image img(1 << 20);
    // The image has 2048 sectors. 100 + 2048 runs past the end, 2040 + 8 ends exactly on it and is
    // kept, and an entry with a count of 0 is left out too.
    img.put(0, table_sector({{0x83, 100, 2048}, {0x07, 2040, 8}, {0x0C, 200, 0}, {0x82, 300, 10}}));
    auto got = table_of(img.path());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].type_code, "0x07");
    EXPECT_EQ((*got)[0].index, 1u);
    EXPECT_EQ((*got)[1].type_name, "Linux swap");
    EXPECT_EQ((*got)[1].index, 2u);
  }
  {  // A disk size that is not a multiple of 512: the partial sector holds no partition.
    Image img(100 * S + 300);
    // There are 100 whole sectors: 10 + 90 = 100 fits, while 10 + 91 = 101 would need the 300-byte
    // remainder.
    img.put(0, table_sector({{0x83, 10, 90}, {0x83, 10, 91}}));
    auto got = table_of(img.path());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].length, 90 * S);
  }
  {  // Extended at 1000: logical at 1000 + 63; a link back ends the chain.
    Image img(4 << 20);
    img.put(0, table_sector({{0x0F, 1000, 5000}}));
    // The two kinds of entry count from different places. A partition's start is relative to its
    // own EBR, while a link is relative to the start of the extended partition: 500 leads to 1000
    // + 500 = 1500, and the partition there starts at 1500 + 63 = 1563.
    img.put(1000 * S, table_sector({{0x83, 63, 100}, {0x05, 500, 1000}}));
    img.put(1500 * S, table_sector({{0x83, 63, 100}, {0x05, 0, 1000}}));  // links to 1000 again
    auto got = table_of(img.path());
    ASSERT_TRUE(got);
    // Each logical partition appears once; coming back to the EBR at 1000 adds nothing to the list
    // and is not an error.
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].offset, 1063 * S);
    EXPECT_TRUE((*got)[0].logical);
    EXPECT_EQ((*got)[1].offset, 1563 * S);
  }
  {  // 129 EBRs: the partitions of the first 128.
    Image img(64 << 20);
    img.put(0, table_sector({{0x0F, 2048, 129 * 200}}));
    // EBR number i sits at 2048 + i * 200, and its link names the next one from the extended
    // partition's start. The last one within the limit is number 127 at 27448, so the last listed
    // partition starts at 27449.
    for (uint32_t i = 0; i < 129; ++i) {
      img.put((2048 + i * 200) * S, table_sector({{0x83, 1, 100}, {0x05, (i + 1) * 200, 200}}));
    }
    auto got = table_of(img.path());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 128u);
    EXPECT_EQ(got->back().offset, (2048 + 127 * 200 + 1) * S);
  }
}

// A file system's declared size beside its partition's: a volume copied
// into a smaller partition claims more than the partition holds.
TEST(PartitionTable, DeclaredSizeOfTheFileSystem) {
  Image img(64 * 1024 * 1024);
  // The third partition has a FAT32 type but nothing is written at its start, so a file system
  // guessed from the type byte would show up as a failure below.
  img.put(0, table_sector({{0x07, 2048, 16384}, {0x83, 20480, 8192}, {0x0C, 30720, 8192}}));
  img.put(2048 * S, testing::exfat_boot_sector(9, 32768));  // 16 MiB in an 8 MiB partition
  img.put(20480 * S, testing::ext4_head("linux"));
  auto got = table_of(img.path());
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].filesystem, "ExFat");
  // 32768 sectors are 16777216 bytes, twice the partition's 8388608. Both numbers are reported as
  // found; neither is cut down to match the other.
  EXPECT_EQ((*got)[0].filesystem_size, 32768 * S);
  EXPECT_EQ((*got)[0].length, 16384 * S);
  EXPECT_NE(json_dump(partition_info_json((*got)[0])).find(R"("filesystem":"ExFat","fsSizeBytes":16777216})"), std::string::npos);
  // Neither an ext4 volume nor an empty partition has a boot sector of ours.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ((*got)[i].filesystem, std::nullopt);
    EXPECT_EQ((*got)[i].filesystem_size, std::nullopt);
    EXPECT_NE(json_dump(partition_info_json((*got)[i])).find(R"("filesystem":null,"fsSizeBytes":null})"), std::string::npos);
  }
}

TEST(PartitionTable, GptEdgesAndCraftedHeaders) {
  constexpr uint64_t disk = 1 << 20;  // 2048 sectors
  // Every image built here also has an ordinary MBR partition at 1500, so a fall back to the MBR
  // shows up as that one entry and cannot be confused with an empty GPT. Entries are written from
  // byte 1024, which is sector 2, at the stride entry_size, whatever the header claims.
  auto with_gpt = [&](const std::vector<uint8_t>& header, const std::vector<std::vector<uint8_t>>& entries,
                      uint64_t entry_size) {
    auto img = std::make_unique<Image>(disk);
    img->put(0, table_sector({{0xEE, 1, 2047}, {0x83, 1500, 100}}));
    img->put(512, header);
    for (size_t i = 0; i < entries.size(); ++i) img->put(1024 + i * entry_size, entries[i]);
    return img;
  };
  struct Case {
    const char* what;
    std::unique_ptr<Image> img;
    std::vector<uint64_t> offsets;  // of the listed partitions, in sectors
    std::string scheme = "gpt";
  };
  std::vector<Case> cases;
  cases.push_back({"plain", with_gpt(gpt_header(2, 4, 128), {gpt_entry(100, 199), gpt_entry(300, 399)}, 128), {100, 300}});
  cases.push_back({"zero type skipped, empty name",
                   with_gpt(gpt_header(2, 4, 128), {std::vector<uint8_t>(128, 0), gpt_entry(100, 199, u"")}, 128), {100}});
  // The sectors are 0 to 2047. As the last sector is inclusive, 2047 is the highest that fits and
  // 2048 is one too many; the entry from 200 to 100 has no valid length.
  cases.push_back({"last below first, past the end",
                   with_gpt(gpt_header(2, 4, 128), {gpt_entry(200, 100), gpt_entry(100, 2048), gpt_entry(100, 2047)}, 128), {100}});
  // The second entry is at 1024 + 256 = 1280. A reader that ignored the header's entry size would
  // look at 1152, find only zeros there and go wrong.
  cases.push_back({"entry size 256", with_gpt(gpt_header(2, 2, 256), {gpt_entry(100, 199, u"a", 256), gpt_entry(300, 399, u"b", 256)}, 256), {100, 300}});
  // 130 entries are on the disk, but kMaxGptEntries stops the list at 128. They all cover the same
  // sectors, so this also shows that overlapping entries are not dropped.
  cases.push_back({"huge count reads at most 128",
                   with_gpt(gpt_header(2, 0xFFFFFFFF, 128), std::vector<std::vector<uint8_t>>(130, gpt_entry(10, 20)), 128),
                   std::vector<uint64_t>(128, 10)});
  // The size is above kMaxGptEntrySize, so the header is refused as a whole and the MBR partition
  // at 1500 is listed instead.
  cases.push_back({"huge entry size is no GPT", with_gpt(gpt_header(2, 4, 0xFFFFFFFF), {gpt_entry(100, 199)}, 128), {1500}, "mbr"});
  cases.push_back({"entry size below 128 is no GPT", with_gpt(gpt_header(2, 4, 64), {gpt_entry(100, 199)}, 128), {1500}, "mbr"});
  cases.push_back({"count 0 is no GPT", with_gpt(gpt_header(2, 0, 128), {}, 128), {1500}, "mbr"});
  // 2^60 sectors of 512 bytes are 2^69 bytes, which would wrap to 0 in 64 bits. The header still
  // counts as a GPT, so the answer is an empty list and not the MBR's partition.
  cases.push_back({"array offset overflows", with_gpt(gpt_header(uint64_t{1} << 60, 4, 128), {}, 128), {}});
  // Only two of the eight entries fit in sectors 2046 and 2047, and both are zero. Running into
  // the disk's end has to end the list without a read error.
  cases.push_back({"array cut by the disk's end",
                   with_gpt(gpt_header(2046, 8, 512), {}, 512), {}});
  {
    // Entries of 640 bytes at LBA 2044: three lie whole on the disk; the
    // fourth starts on it but ends past it.
    auto img = with_gpt(gpt_header(2044, 8, 640), {}, 640);
    // Only 128 bytes of each entry are written, so that the image does not grow: the fourth starts
    // at 2044 * 512 + 1920 = 1048448 and its written part ends exactly at 1048576. Its fields
    // could be read, but the full 640 bytes would end at 1049088, so it is left out.
    for (uint64_t i = 0; i < 4; ++i) img->put(2044 * S + i * 640, gpt_entry(10 + i, 20 + i, u"n", 128));
    cases.push_back({"only whole entries", std::move(img), {10, 11, 12}});
  }
  {
    // A 4 KiB-sector disk keeps its header at 4096: at 512 there is none.
    auto img = std::make_unique<Image>(disk);
    // A protective entry alone does not make a GPT. The table is then read as an MBR, where the
    // 0xEE entry is not listed as a partition.
    img->put(0, table_sector({{0xEE, 1, 255}}));
    img->put(4096, gpt_header(2, 4, 128));
    cases.push_back({"4 KiB-sector GPT", std::move(img), {}, "mbr"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = table_of(c.img->path());
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), c.offsets.size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].offset, c.offsets[i] * S);
      EXPECT_EQ((*got)[i].scheme, c.scheme);
    }
  }
}

TEST(PartitionTable, GuidTextAndTypeNames) {
  // The first three groups are stored little-endian, so 28 73 2A C1 becomes C12A7328; the last
  // eight bytes are printed in the order they are stored.
  const uint8_t efi[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                           0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(guid_text(std::span<const uint8_t, 16>(efi, 16)), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(gpt_type_name("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), "EFI System");
  // The lookup is case-sensitive, so it has to be given upper-case text such as guid_text returns.
  EXPECT_EQ(gpt_type_name("c12a7328-f81f-11d2-ba4b-00a0c93ec93b"), "");
  EXPECT_EQ(mbr_type_name(0x0E), "FAT16");
  EXPECT_EQ(mbr_type_name(0x05), "");
}

TEST(PartitionTable, ReadFailureIsTheAnswer) {
  // A file that is not readable as a device end to end: a directory.
  testing::TempDir dir;
  // On Linux a directory can be opened for reading, but reading from it fails with error 21. The
  // open therefore succeeds, and the failure has to come out of the table read itself.
  auto r = open_device_reader(dir.path().string(), 1 << 20, 0);
  ASSERT_TRUE(r);
  auto got = read_partition_table(*r, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "platform error: read failed: Is a directory (os error 21)");
}

}  // namespace
}  // namespace kd

namespace kd {
namespace {

TEST(ListPartitionsWorker, OnlyEnumeratedDisks) {
  auto& m = testing::SampleMachine::get();
  testing::ScopedSpeedLimit fast(2048);
  auto ok = list_partitions_worker(*m.storage, m.node("vda"));
  ASSERT_TRUE(ok) << ok.error();
  // A disk with no partitions is a success with an empty list, distinct from the error for an
  // unknown path.
  EXPECT_TRUE(ok->empty());
  // None of these paths is an enumerated disk: a partition's node, an image file and an ordinary
  // system file. The error repeats the path exactly as it was given.
  for (const std::string& bad : {m.node("sda1"), m.path("images/disk.img"), std::string("/etc/passwd")}) {
    auto r = list_partitions_worker(*m.storage, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown disk " + bad);
  }
}

}  // namespace
}  // namespace kd
