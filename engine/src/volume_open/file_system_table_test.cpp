// The table of file systems: every found-file source and every kind belongs
// to one row, and on volumes made by the real tools the rows' boot-sector
// test (the lost-volume search's) and their probe (the opener's) agree.
#include "volume_open/file_system_table.h"

#include <gtest/gtest.h>

#include <set>

#include "device/device_reader.h"
#include "testing/test_support.h"
#include "volume_open/open_file_system.h"

namespace kd {
namespace {

TEST(FileSystemTable, EverySourceAndKindHasOneRow) {
  std::set<FileSource> sources;
  std::set<FileSystemKind> kinds;
  std::set<std::string_view> names;
  for (const FileSystemType& t : file_system_table()) {
    // A set's insert gives false for a value it already holds, so the checks on names, sources and
    // kinds fail at the second row that claims one, and print that row's name.
    EXPECT_TRUE(names.insert(t.name).second) << t.name;
    // open_file_system skips a row lacking either function, so a row with just one of them would
    // never be opened.
    EXPECT_EQ(t.probe == nullptr, t.open == nullptr) << t.name;
    for (FileSource s : t.sources) EXPECT_TRUE(sources.insert(s).second) << t.name;
    for (FileSystemKind k : t.kinds) {
      EXPECT_TRUE(kinds.insert(k).second) << t.name;
      // Compares addresses: the lookup must give the table's own row, not a copy.
      EXPECT_EQ(file_system_type(k), &t);
    }
    // A file system the engine reads sends entries of its own.
    if (t.open) {
      EXPECT_FALSE(t.sources.empty()) << t.name;
    }
  }
  // The reverse direction: a source added to the names but to no row fails here. The two carved
  // sources must have no row, since check_entry_source accepts them on any volume.
  for (const auto name : file_source_names()) {
    const FileSource s = *file_source_from_name(name);
    const bool carved = s == FileSource::Carved || s == FileSource::CarvedFragmented;
    EXPECT_EQ(sources.count(s), carved ? 0u : 1u) << name;
  }
  EXPECT_EQ(file_system_type(FileSystemKind::Unknown), nullptr);
}

TEST(FileSystemTable, BootSectorTestAndProbeAgreeOnRealVolumes) {
  struct Case {
    const char* tool;
    std::string make;  // {} is the image
    FileSystemKind kind;
  };
  const Case cases[] = {
      {"mkfs.fat", "mkfs.fat -F 12 {}", FileSystemKind::Fat12},
      {"mkfs.fat", "mkfs.fat -F 16 -s 4 {}", FileSystemKind::Fat16},
      {"mkfs.fat", "mkfs.fat -F 32 -s 1 {}", FileSystemKind::Fat32},
      {"mkntfs", "mkntfs -q -F -Q {}", FileSystemKind::Ntfs},
      {"mkfs.exfat", "mkfs.exfat {}", FileSystemKind::ExFat},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make);
    if (!testing::have_tool(c.tool)) {
      ADD_FAILURE() << c.tool << " is not installed";
      // A missing tool fails the test, yet the remaining cases still run.
      continue;
    }
    const auto image = dir / "volume.img";
    // One size has to suit every case. 40 MiB is 81,920 sectors: one-sector clusters leave more
    // than the 65,525 that FAT32 needs, and four-sector clusters give about 20,000, within FAT16's
    // range.
    testing::write_file(image, std::vector<uint8_t>(40 << 20, 0));
    std::string cmd = c.make;
    cmd.replace(cmd.find("{}"), 2, testing::shell_quote(image.string()));
    const auto made = testing::run_command(cmd + " 2>&1", 60);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    auto reader = open_device_reader(image.string(), 40 << 20, 0);
    ASSERT_TRUE(reader);
    auto first = reader->read_bytes_at(0, 512);
    ASSERT_TRUE(first);
    const auto info = probe_boot_sector(*first);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, c.kind);
    auto fs = open_file_system(*reader);
    ASSERT_TRUE(fs) << fs.error().error().text();
    EXPECT_EQ((*fs)->kind(), c.kind);
    EXPECT_EQ(file_system_type(info->kind), file_system_type((*fs)->kind()));
    EXPECT_EQ(info->cluster_size, (*fs)->cluster_size());
  }
}

}  // namespace
}  // namespace kd
