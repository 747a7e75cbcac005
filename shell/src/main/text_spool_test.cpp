// A large call's text kept in a spool: read back the same as from memory,
// with no more than a few megabytes of it in the process at any time of
// the walks over it, nothing left in the folder, and the limit kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json_read.h"
#include "main/text_spool.h"
#include "testing/test_support.h"

namespace kd::shell {
namespace {

namespace fs = std::filesystem;

// The resident bytes of the mapping that starts at `base` (/proc/self/smaps).
uint64_t resident_bytes(const void* base) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in = false;
  while (std::getline(smaps, line)) {
    const size_t dash = line.find('-');
    if (dash != std::string::npos && dash < 17 && line.find(' ') > dash) {
      in = std::strtoull(line.substr(0, dash).c_str(), nullptr, 16) == reinterpret_cast<uintptr_t>(base);
      continue;
    }
    if (in && line.starts_with("Rss:")) return std::strtoull(line.c_str() + 4, nullptr, 10) * 1024;
  }
  return 0;
}

struct TmpdirAs {
  std::string old;
  bool had;
  explicit TmpdirAs(const fs::path& p) : had(std::getenv("TMPDIR") != nullptr) {
    if (had) old = std::getenv("TMPDIR");
    setenv("TMPDIR", p.c_str(), 1);
  }
  ~TmpdirAs() {
    if (had) setenv("TMPDIR", old.c_str(), 1);
    else unsetenv("TMPDIR");
  }
};

TEST(TextSpool, ALargeCallIsWalkedWithAFewMegabytesOfItInMemory) {
  testing::TempDir dir;
  const TmpdirAs tmp(dir.path());
  auto spool = TextSpool::create(size_t{64} << 20);
  ASSERT_TRUE(spool) << spool.error();
  // About 36 MB of files, given in pieces as a transport receives them.
  constexpr size_t kFiles = 300'000;
  ASSERT_TRUE(spool->append(R"({"destDir":"/x","files":[)"));
  std::string piece;
  for (size_t i = 0; i < kFiles; ++i) {
    if (i) piece += ',';
    piece += R"({"source":"NtfsMft","record_number":)" + std::to_string(i) +
             R"(,"name":"file)" + std::to_string(i) + R"(.txt","path":"/folder/with/a/name/of/some/length","size":77})";
    if (piece.size() >= 65536) {
      ASSERT_TRUE(spool->append(piece));
      piece.clear();
    }
  }
  piece += R"(],"n":1})";
  ASSERT_TRUE(spool->append(piece));
  EXPECT_TRUE(fs::is_empty(dir.path()));  // the spool has no name

  auto text = std::move(*spool).finish();
  ASSERT_TRUE(text) << text.error();
  ASSERT_GT(text->text.size(), size_t{32} << 20);
  const void* base = text->text.data();
  const uint64_t bound = 2 * kJsonLetGoStep;

  auto parsed = parse_call_arguments(*text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->args, Json::parse(R"({"destDir":"/x","n":1})"));
  EXPECT_LE(resident_bytes(base), bound);  // the check of the whole text let go as it went
  const DeferredArray* files = parsed->deferred ? parsed->deferred->find("files") : nullptr;
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), kFiles);
  *text = SharedText();  // the arguments keep the mapping alive

  DeferredArray::Reader reader(*files);
  uint64_t most = 0;
  size_t i = 0;
  while (auto item = reader.next()) {
    ASSERT_TRUE(*item) << item->error();
    if (i % 20'000 == 0) {
      EXPECT_EQ((**item)["record_number"], i);
      most = std::max(most, resident_bytes(base));
    }
    ++i;
  }
  EXPECT_EQ(i, kFiles);
  EXPECT_GT(most, 0u);  // the sampling found the mapping
  EXPECT_LE(most, bound);
}

TEST(TextSpool, TheLimitAndAnEmptyText) {
  testing::TempDir dir;
  const TmpdirAs tmp(dir.path());
  auto spool = TextSpool::create(10);
  ASSERT_TRUE(spool) << spool.error();
  EXPECT_TRUE(spool->append("0123456789"));
  auto over = spool->append("!");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the call's text is too large");
  auto text = std::move(*spool).finish();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->text, "0123456789");

  auto empty = TextSpool::create(10);
  ASSERT_TRUE(empty);
  auto none = std::move(*empty).finish();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->text.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace kd::shell
