#include "disk/lost_volumes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/boot_sectors.h"
#include "testing/disk_images.h"
#include "testing/memory_device.h"
#include "testing/sample_machine.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using testing::exfat_boot_sector;
using testing::fat_boot_sector;
using testing::FatLayout;
using testing::ntfs_boot_sector;
constexpr uint64_t S = 512;
constexpr uint64_t MiB = 1 << 20;

struct Disk {
  explicit Disk(uint64_t size) : bytes(size, 0) {}
  void put(uint64_t at, const std::vector<uint8_t>& b) { std::memcpy(bytes.data() + at, b.data(), b.size()); }
  Expected<std::vector<LostVolumeCandidate>, std::string> search(std::optional<uint64_t> fail_at = {}) {
    testing::ScopedSpeedLimit fast(2048);
    auto dev = std::make_unique<testing::MemoryDevice>(bytes);
    if (fail_at) dev->bad = {{*fail_at, 1}};
    CachedDeviceReader r(std::move(dev), bytes.size(), 0);
    return find_lost_volumes_on(r, bytes.size());
  }
  std::vector<uint8_t> bytes;
};

struct Hit {
  uint64_t offset;
  FileSystemKind kind;
  uint64_t size;
};

void expect_hits(const std::vector<LostVolumeCandidate>& got, const std::vector<Hit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].offset, want[i].offset);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].size_bytes, want[i].size);
  }
}

TEST(LostVolumeSearch, FindsEveryVolumeOnRealImages) {
  KD_REQUIRE_DISK_IMAGES();
  testing::ScopedSpeedLimit fast(2048);
  struct Case {
    std::filesystem::path image;
    std::vector<Hit> want;
  } cases[] = {
      // The NTFS backup boot sector is reported, and the FAT32 volume right
      // after it is found; backups inside a volume (FAT32, exFAT) are not.
      {testing::disk_images().mbr,
       {{2048 * S, FileSystemKind::Ntfs, 20479 * S},
        {22527 * S, FileSystemKind::Ntfs, 20479 * S},
        {22528 * S, FileSystemKind::Fat32, 20480 * S},
        {45056 * S, FileSystemKind::Fat16, 8192 * S},
        {55296 * S, FileSystemKind::Fat12, 8192 * S},
        {65536 * S, FileSystemKind::ExFat, 20480 * S}}},
      {testing::disk_images().gpt,
       {{2048 * S, FileSystemKind::Fat16, 16384 * S},
        {18432 * S, FileSystemKind::Ntfs, 32767 * S},
        {51199 * S, FileSystemKind::Ntfs, 32767 * S},
        {51200 * S, FileSystemKind::Ntfs, 4095 * 4096},
        {51200 * S + 4095 * 4096, FileSystemKind::Ntfs, 4095 * 4096},
        {83968 * S, FileSystemKind::ExFat, 16384 * S}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    const uint64_t size = std::filesystem::file_size(c.image);
    auto r = open_device_reader(c.image.string(), size, 0);
    ASSERT_TRUE(r);
    auto got = find_lost_volumes_on(*r, size);
    ASSERT_TRUE(got) << got.error();
    expect_hits(*got, c.want);
  }
}

// Volumes whose first sector was wiped are found by the copies their file
// systems keep (NTFS after its last sector, FAT32 at sector 6, exFAT at 12),
// each once, at its own start, and marked as found from the copy.
TEST(LostVolumeSearch, VolumeWhoseFirstSectorIsGoneIsFoundAtItsStartFromItsBackup) {
  KD_REQUIRE_DISK_IMAGES();
  testing::ScopedSpeedLimit fast(2048);
  testing::TempDir dir;
  const auto image = dir / "wiped.img";
  std::vector<uint8_t> bytes = testing::read_file(testing::disk_images().mbr);
  for (const uint64_t start : {2048u, 22528u, 65536u}) std::memset(bytes.data() + start * S, 0, S);
  testing::write_file(image, bytes);
  auto r = open_device_reader(image.string(), bytes.size(), 0);
  ASSERT_TRUE(r);
  auto got = find_lost_volumes_on(*r, bytes.size());
  ASSERT_TRUE(got) << got.error();
  // The NTFS volume's extent takes in its copy, the volume's last sector.
  expect_hits(*got, {{2048 * S, FileSystemKind::Ntfs, 20480 * S},
                     {22528 * S, FileSystemKind::Fat32, 20480 * S},
                     {45056 * S, FileSystemKind::Fat16, 8192 * S},
                     {55296 * S, FileSystemKind::Fat12, 8192 * S},
                     {65536 * S, FileSystemKind::ExFat, 20480 * S}});
  const bool from_backup[] = {true, true, false, false, true};
  for (size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].from_backup, from_backup[i]) << i;
    EXPECT_EQ((*got)[i].backup_of, std::nullopt) << i;
  }
}

TEST(LostVolumeSearch, BackupBootSectorHidesNothing) {
  Disk d(16 * MiB);
  const uint64_t p = 1 * MiB, z = 2047 * S;
  d.put(p, ntfs_boot_sector(512, 8, 2047, 0xAAAA));
  d.put(p + z, ntfs_boot_sector(512, 8, 2047, 0xAAAA));  // its backup
  FatLayout fat;
  fat.total16 = 4096;
  d.put(p + z + S, fat_boot_sector(fat));  // the next volume, right after
  auto got = d.search();
  ASSERT_TRUE(got);
  expect_hits(*got, {{p, FileSystemKind::Ntfs, z}, {p + z, FileSystemKind::Ntfs, z},
                     {p + z + S, FileSystemKind::Fat16, 4096 * S}});
  // Only the backup names the volume it belongs to.
  EXPECT_EQ((*got)[0].backup_of, std::nullopt);
  EXPECT_EQ((*got)[1].backup_of, p);
  EXPECT_EQ((*got)[2].backup_of, std::nullopt);

  // Another NTFS volume starting exactly there (another serial) is a volume:
  // what lies inside it stays hidden.
  Disk e(16 * MiB);
  e.put(p, ntfs_boot_sector(512, 8, 2047, 0xAAAA));
  e.put(p + z, ntfs_boot_sector(512, 8, 2047, 0xBBBB));
  e.put(p + z + S, fat_boot_sector(fat));
  got = e.search();
  ASSERT_TRUE(got);
  expect_hits(*got, {{p, FileSystemKind::Ntfs, z}, {p + z, FileSystemKind::Ntfs, z}});
  EXPECT_EQ((*got)[1].backup_of, std::nullopt);
}

TEST(LostVolumeSearch, ProgressEndsAtTheDiskSizeAndMarksTableEntries) {
  testing::ScopedSpeedLimit fast(2048);
  Disk d(16 * MiB + 3 * S);
  FatLayout fat;
  fat.total16 = 4096;
  d.put(1 * MiB, fat_boot_sector(fat));
  d.put(9 * MiB, fat_boot_sector(fat));
  CachedDeviceReader r(std::make_unique<testing::MemoryDevice>(d.bytes), d.bytes.size(), 0);
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto got = find_lost_volumes_on(
      r, d.bytes.size(), [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); },
      {9 * MiB, 20 * MiB});
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_FALSE((*got)[0].in_partition_table);
  EXPECT_TRUE((*got)[1].in_partition_table);
  // Paced: far fewer calls than windows here; the last one says done.
  ASSERT_FALSE(calls.empty());
  EXPECT_LE(calls.size(), 3u);
  EXPECT_EQ(calls.back(), std::make_pair(d.bytes.size(), d.bytes.size()));
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].first, calls[i].first);

  // A failed search ends with its error, not with a last report.
  calls.clear();
  auto failing = std::make_unique<testing::MemoryDevice>(d.bytes);
  failing->bad = {{10 * MiB, 1}};
  CachedDeviceReader f(std::move(failing), d.bytes.size(), 0);
  auto bad = find_lost_volumes_on(f, d.bytes.size(), [&](uint64_t done, uint64_t total) {
    calls.emplace_back(done, total);
  });
  ASSERT_FALSE(bad);
  for (const auto& c : calls) EXPECT_LT(c.first, c.second);
}

TEST(LostVolumeSearch, MasksWindowsAndDiskEnds) {
  FatLayout fat32;
  fat32.bits = 32;
  fat32.total32 = 8192;
  FatLayout fat16;
  fat16.total16 = 4096;
  {  // A FAT32 backup at sector 6 lies inside the volume; a hit on a 4 MiB
     // boundary is reported once.
    Disk d(16 * MiB);
    d.put(0, fat_boot_sector(fat32));
    d.put(6 * S, fat_boot_sector(fat32));
    d.put(8 * MiB, fat_boot_sector(fat16));
    auto got = d.search();
    ASSERT_TRUE(got);
    expect_hits(*got, {{0, FileSystemKind::Fat32, 8192 * S}, {8 * MiB, FileSystemKind::Fat16, 4096 * S}});
  }
  {  // A declared size that wraps past 2^64 still covers the rest of the disk.
    Disk d(8 * MiB);
    d.put(1 * MiB, exfat_boot_sector(9, (uint64_t{1} << 55) - 1));
    d.put(2 * MiB, fat_boot_sector(fat16));
    auto got = d.search();
    ASSERT_TRUE(got);
    expect_hits(*got, {{1 * MiB, FileSystemKind::ExFat, ((uint64_t{1} << 55) - 1) * S}});
  }
  {  // A size that is not a multiple of 512: the last partial sector is not classified.
    Disk d(4 * MiB + 300);
    d.bytes.resize(4 * MiB + 512);
    d.put(4 * MiB, fat_boot_sector(fat16));
    d.bytes.resize(4 * MiB + 300);
    auto got = d.search();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  {  // Empty disk.
    Disk d(0);
    EXPECT_TRUE(d.search()->empty());
  }
}

TEST(LostVolumeSearch, ReadFailureAnywhereIsTheAnswer) {
  Disk d(12 * MiB);
  d.put(0, ntfs_boot_sector(512, 8, 100));
  auto got = d.search(9 * MiB + 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "platform error: read failed: Input/output error (os error 5)");
}

TEST(LostVolumeSearch, StopsAtTheCandidateCap) {
  // A disk holding a tiny FAT boot sector in every sector.
  FatLayout tiny;
  tiny.total16 = 1;
  const auto b = fat_boot_sector(tiny);
  Disk d(8 * MiB);
  for (uint64_t at = 0; at < d.bytes.size(); at += S) d.put(at, b);
  auto got = d.search();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kMaxLostVolumeCandidates);
  EXPECT_EQ(got->back().offset, (kMaxLostVolumeCandidates - 1) * S);
}

TEST(LostVolumeSearch, CandidateJson) {
  EXPECT_EQ(serialize_lost_volume_candidates({{1048576, FileSystemKind::ExFat, 512, 1073741824, true, {}},
                                              {2097152, FileSystemKind::Ntfs, 512, 4096, false, 1024}}),
            R"([{"offset":1048576,"kind":"ExFat","bytesPerSector":512,"sizeBytes":1073741824,)"
            R"("inPartitionTable":true,"backupOf":null,"fromBackup":false},)"
            R"({"offset":2097152,"kind":"Ntfs","bytesPerSector":512,"sizeBytes":4096,)"
            R"("inPartitionTable":false,"backupOf":1024,"fromBackup":false}])");
}

}  // namespace
}  // namespace kd

namespace kd {
namespace {

TEST(FindLostVolumesWorker, OnlyEnumeratedDisks) {
  auto& m = testing::SampleMachine::get();
  testing::ScopedSpeedLimit fast(2048);
  // The stick holds FAT16 on the whole disk.
  auto ok = find_lost_volumes_worker(*m.storage, m.node("sdb"));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].kind, FileSystemKind::Fat16);
  for (const std::string& bad : {m.node("sdb1"), m.node("dm-0"), std::string("/dev/zero")}) {
    auto r = find_lost_volumes_worker(*m.storage, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown disk " + bad);
  }
}

}  // namespace
}  // namespace kd
