#include "forensics/image_read_back.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "forensics/image_files.h"
#include "platform/file_io.h"
#include "testing/test_support.h"

namespace kd::forensics {
namespace {

using kd::testing::sha256_file_hex;
using kd::testing::TempDir;

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

std::vector<uint8_t> pattern(uint64_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x2545F491;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// Writes data through the image writer in pieces, telling the follower as
// an acquisition does; flushes and closes.
void write_image(ImageWriter& w, ImageFollower& f, const std::vector<uint8_t>& data, uint64_t piece) {
  for (uint64_t at = 0; at < data.size(); at += piece) {
    const uint64_t n = std::min<uint64_t>(piece, data.size() - at);
    ASSERT_TRUE(w.write(std::span<const uint8_t>(data).subspan(at, n)));
    f.written(at + n);
  }
  ASSERT_TRUE(w.flush());
  ASSERT_TRUE(w.close());
}

// Waits until the follower has read back at least n bytes.
void wait_for_read(const ImageFollower& f, uint64_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (f.read_so_far() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(f.read_so_far(), n);
}

TEST(ImageReadBack, BehindTheWriterGivesWhatAWholeReadGives) {
  TempDir dir;
  // Lengths at and around the read size and the sector, and the empty file.
  for (const uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{511}, 4 * KiB + 3, MiB, 3 * MiB + 7, 6 * MiB}) {
    SCOPED_TRACE(size);
    const auto path = dir / ("image-" + std::to_string(size) + ".img");
    const auto data = pattern(size);
    auto writer = system_image_files().create_new(path);
    ASSERT_TRUE(writer);
    auto follower = follow_image_file(path, MiB);
    write_image(**writer, *follower, data, 256 * KiB);
    auto back = follower->finish();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->length, size);
    EXPECT_EQ(back->sha256, to_hex(sha256(data)));
    auto whole = hash_image_file(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(back->sha256, whole->sha256);
  }
}

// A change made to the image after its writer closed it, even where the
// follower had read it already, is what the read-back reports: the file as
// it is stored at the end.
TEST(ImageReadBack, AChangeAfterTheCloseIsReadAgain) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> change;
  };
  const uint64_t size = 5 * MiB + 100;
  const std::vector<Case> cases = {
      {"a byte flipped where it was read back", [](const std::filesystem::path& p) {
         const int fd = ::open(p.c_str(), O_RDWR);
         ASSERT_GE(fd, 0);
         uint8_t b = 0;
         ASSERT_EQ(::pread(fd, &b, 1, 123), 1);
         b ^= 0x80;
         ASSERT_EQ(::pwrite(fd, &b, 1, 123), 1);
         ::close(fd);
       }},
      {"cut inside what was read back", [](const std::filesystem::path& p) {
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(MiB + 5)), 0);
       }},
      {"a byte added", [](const std::filesystem::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "x", 1), 1);
         ::close(fd);
       }},
      {"replaced by another file", [](const std::filesystem::path& p) {
         const auto other = p.string() + ".other";
         kd::testing::write_file(other, "another image");
         ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
       }},
      {"its mode changed", [](const std::filesystem::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "image.img";
    const auto data = pattern(size);
    auto writer = system_image_files().create_new(path);
    ASSERT_TRUE(writer);
    auto follower = follow_image_file(path, MiB);
    write_image(**writer, *follower, data, MiB);
    wait_for_read(*follower, 4 * MiB);
    c.change(path);
    auto back = follower->finish();
    ASSERT_TRUE(back) << back.error().text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(back->length, static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(back->sha256, sha256_file_hex(path));
  }
}

// Another descriptor that writes to the image while it is still being
// written, where it was read back already, and is still open when the
// writer closes it (so that the only close seen is the writer's): the
// result is the file as stored, not what was read before the change.
TEST(ImageReadBack, AChangeByAnotherWriterWhileTheCopyRunsIsReadAgain) {
  TempDir dir;
  const auto path = dir / "image.img";
  const auto data = pattern(9 * MiB);
  auto writer = system_image_files().create_new(path);
  ASSERT_TRUE(writer);
  auto follower = follow_image_file(path, MiB);
  platform::UniqueFd other;
  for (uint64_t at = 0; at < data.size(); at += MiB) {
    ASSERT_TRUE((*writer)->write(std::span<const uint8_t>(data).subspan(at, MiB)));
    follower->written(at + MiB);
    if (at == 6 * MiB) {
      wait_for_read(*follower, 4 * MiB);
      other = platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(other);
      const uint8_t b = static_cast<uint8_t>(data[123] ^ 0x80);
      ASSERT_EQ(::pwrite(other.get(), &b, 1, 123), 1);
      ASSERT_EQ(::fdatasync(other.get()), 0);
    }
  }
  ASSERT_TRUE((*writer)->flush());
  ASSERT_TRUE((*writer)->close());
  auto back = follower->finish();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->length, data.size());
  EXPECT_EQ(back->sha256, sha256_file_hex(path));
  EXPECT_NE(back->sha256, to_hex(sha256(data)));
}

TEST(ImageReadBack, AnImageRemovedAfterTheCloseCannotBeReadBack) {
  TempDir dir;
  const auto path = dir / "image.img";
  auto writer = system_image_files().create_new(path);
  ASSERT_TRUE(writer);
  auto follower = follow_image_file(path, 0);
  write_image(**writer, *follower, pattern(8 * MiB), MiB);
  wait_for_read(*follower, 4 * MiB);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto back = follower->finish();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().os_code, ENOENT);
}

// A file kept in memory has no disk to reach first: the read-back stays
// only a few MiB behind its writer, not the lag a disk needs, so little is
// left to read once the writer closes it.
TEST(ImageReadBack, InMemoryTheReadBackStaysCloseBehindTheWriter) {
  char tmpl[] = "/dev/shm/kd-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove_all(p); }
  } remove{tmpl};
  {
    platform::UniqueFd probe(::open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!probe || !platform::on_memory_file_system(probe.get())) GTEST_SKIP() << "/dev/shm is not in memory";
  }
  const auto path = remove.p / "image.img";
  const uint64_t size = 24 * MiB;  // well under the lag kept on a disk
  ASSERT_LT(size, kFollowLag);
  const auto data = pattern(size);
  auto writer = system_image_files().create_new(path);
  ASSERT_TRUE(writer);
  auto follower = follow_image_file(path);
  for (uint64_t at = 0; at < size; at += MiB) {
    ASSERT_TRUE((*writer)->write(std::span<const uint8_t>(data).subspan(at, MiB)));
    follower->written(at + MiB);
  }
  // Before the writer lets go of the file.
  wait_for_read(*follower, size - 8 * MiB);
  ASSERT_TRUE((*writer)->flush());
  ASSERT_TRUE((*writer)->close());
  auto back = follower->finish();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_GE(back->read_while_written, size - 8 * MiB);
  EXPECT_EQ(back->length, size);
  EXPECT_EQ(back->sha256, to_hex(sha256(data)));
}

}  // namespace
}  // namespace kd::forensics
