#include "testing/faulty_fuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "testing/held_device.h"
#include "testing/loop_device.h"
#include "testing/test_support.h"

namespace kd::testing {
namespace {

using Buffer = std::unique_ptr<void, decltype(&std::free)>;
Buffer aligned(size_t n) {
  void* raw = nullptr;
  return Buffer(::posix_memalign(&raw, 4096, n) == 0 ? raw : nullptr, &std::free);
}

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
  Buffer buf = aligned(512);
  ASSERT_TRUE(buf);
  std::vector<uint64_t> failed;
  for (uint64_t s = 0; s < 512; ++s) {
    if (::pread(fd, buf.get(), 512, static_cast<off_t>(s * 512)) != 512) failed.push_back(s);
  }
  ::close(fd);
  EXPECT_EQ(failed, (std::vector<uint64_t>{16, 17, 18, 19, 20, 21, 22, 23, 201}));
  EXPECT_NE(faulty.log().find("EIO 8192 512"), std::string::npos) << faulty.log();
}

// The hold the interruption tests stand on: a read of the held range waits,
// counted by the server, until the release and then gets the image's bytes;
// a read elsewhere passes before it, and after the release nothing waits.
TEST(HeldDevice, AReadOfTheHeldRangeWaitsForTheRelease) {
  KD_REQUIRE_ROOT();
  TempDir tmp;
  const auto bytes = pseudo_random_bytes(1 << 20, 8);
  write_file(tmp / "src.img", bytes);
  HeldDevice dev(tmp / "src.img");
  if (!dev.available()) GTEST_SKIP() << dev.error();
  ASSERT_TRUE(dev.ok()) << dev.error();
  const int fd = ::open(dev.node().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr size_t kRead = 64 * 1024;
  Buffer first = aligned(kRead), held = aligned(kRead);
  ASSERT_TRUE(first && held);
  const auto same_as_image = [&](const Buffer& b, size_t at) {
    return std::memcmp(b.get(), bytes.data() + at, kRead) == 0;
  };

  ASSERT_TRUE(dev.hold({512 * 1024, 4096}));
  EXPECT_EQ(::pread(fd, first.get(), kRead, 0), static_cast<ssize_t>(kRead));
  std::atomic<ssize_t> got{-2};
  std::thread reader([&] { got = ::pread(fd, held.get(), kRead, 480 * 1024); });
  const bool waited = dev.wait_for_held_read(std::chrono::seconds(30));
  const ssize_t while_held = got;
  dev.release();
  reader.join();
  EXPECT_TRUE(waited) << dev.log();
  EXPECT_EQ(while_held, -2);
  EXPECT_EQ(got, static_cast<ssize_t>(kRead));
  EXPECT_TRUE(same_as_image(held, 480 * 1024));
  EXPECT_NE(dev.log().find("HOLD 491520 "), std::string::npos) << dev.log();

  EXPECT_EQ(::pread(fd, first.get(), kRead, 512 * 1024), static_cast<ssize_t>(kRead));
  EXPECT_TRUE(same_as_image(first, 512 * 1024));
  ::close(fd);
}

}  // namespace
}  // namespace kd::testing
