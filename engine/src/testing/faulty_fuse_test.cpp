#include "testing/faulty_fuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "testing/loop_device.h"
#include "testing/test_support.h"

namespace kd::testing {
namespace {

// The fixture the read-fault tests stand on: through a read-only loop device,
// direct reads of single sectors fail exactly inside the bad ranges.
TEST(FaultyFuse, LoopDeviceFailsExactlyTheBadSectors) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  write_file(tmp / "src.img", pseudo_random_bytes(256 * 1024, 7));
  FaultyFuse faulty(tmp / "src.img", {{8192, 4096}, {100 * 1024 + 512, 1}}, tmp / "fuse");
  if (!faulty.ok()) GTEST_SKIP() << faulty.error();
  LoopDevice loop(faulty.file());
  ASSERT_TRUE(loop.ok()) << loop.error();

  int fd = ::open(loop.node().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* raw = nullptr;
  ASSERT_EQ(::posix_memalign(&raw, 4096, 512), 0);
  std::unique_ptr<void, decltype(&std::free)> buf(raw, &std::free);
  std::vector<uint64_t> failed;
  for (uint64_t s = 0; s < 512; ++s) {
    if (::pread(fd, buf.get(), 512, static_cast<off_t>(s * 512)) != 512) failed.push_back(s);
  }
  ::close(fd);
  EXPECT_EQ(failed, (std::vector<uint64_t>{16, 17, 18, 19, 20, 21, 22, 23, 201}));
  EXPECT_NE(faulty.log().find("EIO 8192 512"), std::string::npos) << faulty.log();
}

}  // namespace
}  // namespace kd::testing
