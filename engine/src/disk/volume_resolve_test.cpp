/*
 * Checks source resolution and the destination decision against storage trees built for the tests,
 * not the machine's own disks. Most tests walk a table of cases over the shared SampleMachine; two
 * build their own FakeStorageTree, one to list a disk's table and one to change the devices while
 * a reading is open. Sources are compared by device, offset, size and TRIM state, or by error
 * text. Destinations are compared by a yes or no, where undecidable cases expect yes.
 */
#include "disk/volume_resolve.h"

#include <gtest/gtest.h>

#include <thread>

#include "disk/enumeration.h"
#include "testing/disk_images.h"
#include "testing/fake_storage_tree.h"
#include "testing/sample_machine.h"
#include "testing/test_support.h"

namespace kd {
namespace {

using testing::SampleMachine;
constexpr uint64_t MiB = 1 << 20;

// A disk image shown by a loop device without partition nodes: its volumes
// come from its table, named DISK@OFFSET, and resolve to the disk's node from
// that offset on; offsets the table does not list resolve to nothing.
TEST(ResolveVolumeSource, TablePartitionsOfADiskWithoutPartitionNodes) {
  KD_REQUIRE_DISK_IMAGES();
  testing::ScopedSpeedLimit fast(2048);
  testing::TempDir dir;
  testing::FakeStorageTree t(dir.path());
  const auto& image = testing::disk_images().mbr;
  // The loop device is given the image's real length and content, since the partitions expected
  // below must come from the table inside it.
  t.add_loop("loop3", "7:3", std::filesystem::file_size(image), image, testing::read_file(image));
  auto storage = platform::make_storage(t.roots());
  auto disks = list_physical_disks(*storage);
  ASSERT_TRUE(disks) << disks.error().text();
  ASSERT_EQ(disks->size(), 1u);
  const std::string node = t.node("loop3").string();
  constexpr uint64_t S = 512;
  // Offsets and lengths are given in 512-byte sectors times S. The first partition starts at 2048
  // x 512 = 1,048,576 and ends where the second begins, at sector 22,528. The second ends at
  // sector 43,008, and a gap follows up to 45,056.
  struct Want {
    uint64_t at, size;
    FileSystemKind fs;
  } want[] = {{2048 * S, 20480 * S, FileSystemKind::Ntfs},   {22528 * S, 20480 * S, FileSystemKind::Fat32},
              {45056 * S, 8192 * S, FileSystemKind::Fat16},  {55296 * S, 8192 * S, FileSystemKind::Fat16},
              {65536 * S, 20480 * S, FileSystemKind::ExFat}};
  const auto& vols = (*disks)[0].volumes;
  // Must stop the test on a mismatch, because the loop indexes vols by the length of want.
  ASSERT_EQ(vols.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const std::string path = node + "@" + std::to_string(want[i].at);
    SCOPED_TRACE(path);
    EXPECT_EQ(vols[i].volume_path, path);
    EXPECT_EQ(vols[i].filesystem, want[i].fs);
    EXPECT_EQ(vols[i].size_bytes, want[i].size);
    // This path equals no node or mount point in the storage facts, so it reaches the disk list,
    // the second stage of the resolution.
    auto src = resolve_volume_source(*storage, path);
    ASSERT_TRUE(src) << src.error().text();
    EXPECT_EQ(src->device_path, node);
    EXPECT_EQ(src->base_offset, want[i].at);
    EXPECT_EQ(src->size_bytes, want[i].size);
  }
  // None of these is the path of a listed volume: the disk's start, one sector before the first
  // partition, and the gap after the second. The last three have a sign, a leading zero and a
  // second offset. Paths are matched as text, so "@01048576" fails although its number is right.
  for (const std::string& bad : {node + "@0", node + "@1048064", node + "@" + std::to_string(43008 * S),
                                 node + "@+1048576", node + "@01048576", node + "@1048576@0"}) {
    SCOPED_TRACE(bad);
    auto src = resolve_volume_source(*storage, bad);
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error().text(), "platform error: unknown volume " + bad);
  }
}

// Covers both passes over the storage facts, by node, mount point and whole disk, and the names
// that must be refused by both stages. The root partition has TRIM on, and its disk nvme0n1 takes
// that state from it.
TEST(ResolveVolumeSource, OnlyEnumeratedVolumesAndDisks) {
  auto& m = SampleMachine::get();
  // An empty want means that the path must be refused.
  struct Case {
    std::string path;
    std::optional<VolumeSource> want;
  } cases[] = {
      {m.node("sda2"), VolumeSource{m.node("sda2"), 0, 16 * MiB, false}},
      // By mount point, with the trailing backslash the page may add.
      {m.path("mnt/data") + "\\", VolumeSource{m.node("sda2"), 0, 16 * MiB, false}},
      {m.path("mnt/data") + "/", VolumeSource{m.node("sda2"), 0, 16 * MiB, false}},
      // A disk without volumes is read whole.
      {m.node("vda"), VolumeSource{m.node("vda"), 0, 32 * MiB, false}},
      {m.node("sda"), VolumeSource{m.node("sda"), 0, 64 * MiB, false}},
      {"/", VolumeSource{m.node("nvme0n1p1"), 0, 64 * MiB, true}},
      {m.node("nvme0n1"), VolumeSource{m.node("nvme0n1"), 0, 128 * MiB, true}},
      // Not a volume: a mapped device, an extended stub, files, nothing.
      {m.node("dm-0"), {}},
      {m.node("sda3"), {}},
      {m.path("images/disk.img"), {}},
      {"/etc/passwd", {}},
      {m.path("mnt/data/sub"), {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = resolve_volume_source(*m.storage, c.path);
    // Compared with an assertion because the lines below read the error or the source, whichever
    // the case calls for.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().text());
    if (!got) {
      // The path appears with nothing trimmed from it; for the empty path the text ends after the
      // blank.
      EXPECT_EQ(got.error().text(), "platform error: unknown volume " + c.path);
      continue;
    }
    EXPECT_EQ(got->device_path, c.want->device_path);
    // Each accepted case names a whole device node, so reading starts at its first byte.
    EXPECT_EQ(got->base_offset, 0u);
    EXPECT_EQ(got->size_bytes, c.want->size_bytes);
    EXPECT_EQ(got->trim_enabled, c.want->trim_enabled);
  }
}

// Tries ranges at and beyond the edges of the 64 MiB disk sda, and device paths that are no disk.
TEST(ResolveLostVolumeSource, ChecksTheDiskAndTheRange) {
  auto& m = SampleMachine::get();
  std::string upper = m.node("sda");
  // std::toupper is undefined for negative values other than EOF, and a plain char can be
  // negative, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Offset 1 with 64 MiB ends one byte past the disk. The two largest sums wrap around 64 bits:
  // UINT64_MAX - 10 + 100 gives 89 and 512 + UINT64_MAX gives 511. Both would seem to lie inside
  // the disk if the overflow were not caught.
  struct Case {
    LostVolumeRef ref;
    std::string error;  // empty: accepted
  } cases[] = {
      {{m.node("sda"), 1 * MiB, 16 * MiB}, ""},
      {{upper, 1 * MiB, 16 * MiB}, ""},  // device paths compare without ASCII case
      {{m.node("sda"), 0, 64 * MiB}, ""},
      {{m.node("sda"), 1, 64 * MiB}, "lost volume outside the disk"},
      {{m.node("sda"), 64 * MiB, 0}, "lost volume outside the disk"},
      {{m.node("sda"), UINT64_MAX - 10, 100}, "lost volume outside the disk"},
      {{m.node("sda"), 512, UINT64_MAX}, "lost volume outside the disk"},
      {{m.node("sda1"), 0, 512}, "unknown disk"},  // a partition is not a disk
      {{m.path("images/disk.img"), 0, 512}, "unknown disk"},
      {{"/etc/shadow", 0, 512}, "unknown disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.device_path + " " + std::to_string(c.ref.offset) + " " + std::to_string(c.ref.size));
    auto got = resolve_lost_volume_source(*m.storage, c.ref);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->device_path, m.node("sda"));  // the enumerated node, not the page's text
      EXPECT_EQ(got->base_offset, c.ref.offset);
      EXPECT_EQ(got->size_bytes, c.ref.size);
      EXPECT_FALSE(got->trim_enabled);
    } else {
      ASSERT_FALSE(got);
      // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
      // message holds the path or the numbers of the case and is not compared.
      EXPECT_EQ(got.error().text().rfind("platform error: " + c.error, 0), 0u) << got.error().text();
    }
  }
}

// Runs the same questions through paths_share_volume and source_shares_folder, which must agree.
// Mapped devices, bind mounts and fuse mounts are traced to what lies under them: mnt/crypt lies
// over sda1, so it shares with sda1 and with the whole disk sda, but not with sda2.
TEST(SameVolume, DecidedByDeviceIdentityAndFailsClosed) {
  auto& m = SampleMachine::get();
  // In the cases marked undecidable, same is true because the medium or the source cannot be
  // identified, not because the two were found to overlap.
  struct Case {
    const char* what;
    std::string source;
    std::string dest;
    bool same;
  } cases[] = {
      {"same partition", m.node("sda2"), m.path("mnt/data/out"), true},
      {"same partition named by mount point", m.path("mnt/data") + "\\", m.path("mnt/data/out"), true},
      {"folder that does not exist yet", m.node("sda2"), m.path("mnt/data/new/deeper/out"), true},
      {"path with dot-dot segments", m.node("sda2"), m.path("mnt/crypt/../data/x"), true},
      {"other partition of the same disk", m.node("sda1"), m.path("mnt/data/out"), false},
      {"bind mount of the same partition", m.node("sda2"), m.path("bind/out"), true},
      {"other disk", m.node("sdb"), m.path("mnt/data/out"), false},
      {"mapped device over the partition", m.node("sda1"), m.path("mnt/crypt/out"), true},
      {"mapped device over another partition", m.node("sda2"), m.path("mnt/crypt/out"), false},
      {"whole disk as source", m.node("sda"), m.path("mnt/crypt/out"), true},
      {"under the root mount", m.node("nvme0n1p1"), m.path("elsewhere/out"), true},
      {"root mount, other partition", m.node("nvme0n1p2"), m.path("elsewhere/out"), false},
      {"fuse mount of the disk node", m.node("sdb"), m.path("mnt/stick/out"), true},
      {"fuse mount of a loop's backing file", m.node("loop0p1"), m.path("mnt/image/out"), true},
      {"fuse mount of an image, other disk", m.node("sda2"), m.path("mnt/image/out"), false},
      {"memory file system", m.node("sdb"), m.path("mnt/ram/out"), false},
      {"undecidable: overlay", m.node("sdb"), m.path("mnt/overlay/out"), true},
      {"undecidable: unknown fuse source", m.node("sdb"), m.path("mnt/remote/out"), true},
      {"undecidable: device sysfs does not know", m.node("sdb"), m.path("mnt/unknown-device/x"), true},
      {"undecidable: unknown source volume", "/dev/nonexistent", m.path("mnt/ram/out"), true},
      {"undecidable: empty destination", m.node("sdb"), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Asked before the reading below is opened, so this answer comes from the storage itself.
    EXPECT_EQ(paths_share_volume(*m.storage, c.source, c.dest), c.same);
    // Decided the same from the resolved volume and from one reading of
    // the storage, as the commands ask it.
    const platform::StorageReading reading;
    // The source that does not resolve is skipped here; paths_share_volume alone covers it, by
    // answering true.
    if (auto src = resolve_volume_source(*m.storage, c.source)) {
      EXPECT_EQ(source_shares_folder(*m.storage, *src, c.dest), c.same);
    }
    // Asked again while the reading is open: answers kept from earlier questions must not change
    // the decision.
    EXPECT_EQ(paths_share_volume(*m.storage, c.source, c.dest), c.same);
  }
}

// Adds a loop device while a StorageReading is open and counts disks to see who still gets the old
// answer. The kept answer holds for one storage, on one thread, within the innermost scope.
TEST(StorageReading, OneReadingAnswersTheThreadUntilItEnds) {
  testing::TempDir dir;
  testing::FakeStorageTree t(dir.path());
  t.add_loop("loop0", "7:0", 1 * MiB, dir.path() / "a.img");
  auto storage = platform::make_storage(t.roots());
  // Built from the same roots, so a different count can come only from what each storage has kept,
  // not from a different tree.
  auto other = platform::make_storage(t.roots());
  {
    const platform::StorageReading reading;
    // This first question fixes the answer for the scope. It must come before loop1 is added, or
    // the storage would already count two disks.
    ASSERT_EQ(storage->disks().size(), 1u);
    t.add_loop("loop1", "7:1", 1 * MiB, dir.path() / "b.img");
    EXPECT_EQ(storage->disks().size(), 1u);  // read at the first question
    EXPECT_EQ(other->disks().size(), 2u);    // another storage reads for itself
    {
      const platform::StorageReading inner;
      EXPECT_EQ(storage->disks().size(), 2u);  // a nested scope reads afresh
    }
    // The thread is joined at once, so it asks while the outer reading is still open on this
    // thread.
    std::thread([&] { EXPECT_EQ(storage->disks().size(), 2u); }).join();  // another thread too
  }
  EXPECT_EQ(storage->disks().size(), 2u);  // and after it, each question reads again
}

// Here the source is a whole disk, so a folder on any of its partitions counts, also through a
// mapped device: mnt/crypt is on sda, though it is not on sda2 in the test above.
TEST(PathOnDevice, AnyVolumeOfTheDiskCounts) {
  auto& m = SampleMachine::get();
  // The same folder, mnt/ram/x, gives false for nvme0n1 and true for the unknown disk. A memory
  // file system is known to lie on no disk, but an unknown disk is answered before the folder is
  // examined.
  struct Case {
    std::string disk;
    std::string dest;
    bool on;
  } cases[] = {
      {m.node("sda"), m.path("mnt/data/out"), true},
      {m.node("sda"), m.path("mnt/crypt/out"), true},
      {m.node("sda"), m.path("mnt/stick/out"), false},
      {m.node("sdb"), m.path("mnt/stick/out"), true},
      {m.node("loop0"), m.path("mnt/image/out"), true},
      {m.node("nvme0n1"), m.path("anything/here"), true},
      {m.node("nvme0n1"), m.path("mnt/ram/x"), false},
      {m.node("sda"), m.path("mnt/overlay/x"), true},    // undecidable
      {"/dev/not-a-disk", m.path("mnt/ram/x"), true},  // unknown disk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk + " " + c.dest);
    EXPECT_EQ(path_on_device(*m.storage, c.disk, c.dest), c.on);
  }
}

}  // namespace
}  // namespace kd
