#include "disk/elevation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/fake_storage_tree.h"
#include "testing/test_support.h"

namespace kd {
namespace {

// Runs requires_elevation in a child that gave up root for "nobody".
int elevation_as_nobody(platform::Storage& s) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    _exit(requires_elevation(s) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RequiresElevation, FollowsWhetherDisksCanBeRead) {
  KD_REQUIRE_ROOT();
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  testing::FakeStorageTree t(dir.path());
  testing::FakeStorageTree::Disk d;
  d.name = "sda";
  d.dev = "8:0";
  d.device_dir = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
  d.size_bytes = 1 << 20;
  t.add_disk(d);
  auto storage = platform::make_storage(t.roots());
  EXPECT_FALSE(requires_elevation(*storage));  // root

  std::filesystem::permissions(t.node("sda"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(elevation_as_nobody(*storage), 1);
  // A disk readable through its permissions (e.g. the disk group) needs nothing more.
  std::filesystem::permissions(t.node("sda"), std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  EXPECT_EQ(elevation_as_nobody(*storage), 0);
}

}  // namespace
}  // namespace kd
