// Fitting names into 255 bytes, and the safe creation of folders and files.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <filesystem>
#include <string>

#include "outfile/name_fit.h"
#include "outfile/safe_write.h"
#include "testing/test_support.h"

namespace kd::outfile {
namespace {

namespace fs = std::filesystem;
using kd::testing::read_file;
using kd::testing::TempDir;
using kd::testing::write_file;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NameFit, CutsOnCharacterBoundariesKeepingTheExtension) {
  const std::string e_acute = "\xC3\xA9";       // 2 bytes
  const std::string snowman = "\xE2\x98\x83";   // 3 bytes
  struct Row {
    std::string stem, middle, ext, want;
  };
  // The limits behind the rows: 255 - 4 leaves 251 bytes for the stem beside ".jpg", and " (12)"
  // takes 5 more, leaving 246. Snowmen fill 255 bytes exactly, 85 times 3. In the last row " (2)"
  // leaves 251 bytes for the whole name, which are "a." and 249 of the x.
  const Row rows[] = {
      {"photo", "", ".jpg", "photo.jpg"},
      {"photo", " (2)", ".jpg", "photo (2).jpg"},
      {repeat("a", 300), "", ".jpg", repeat("a", 251) + ".jpg"},
      {repeat("a", 300), " (12)", ".jpg", repeat("a", 246) + " (12).jpg"},
      // 2-byte characters: 251 bytes of room take 125 characters, not 125.5.
      {repeat(e_acute, 200), "", ".jpg", repeat(e_acute, 125) + ".jpg"},
      {repeat(snowman, 100), "", "", repeat(snowman, 85)},
      // An "extension" too long to keep: the whole name is cut, the number stays.
      {"a", " (2)", "." + repeat("x", 300), "a." + repeat("x", 249) + " (2)"},
  };
  for (const Row& r : rows) {
    const std::string got = fit_name(r.stem, r.middle, r.ext);
    EXPECT_EQ(got, r.want);
    EXPECT_LE(got.size(), kMaxNameBytes);
  }
  // Byte 5 is the last byte of the second snowman, so the cut steps back to byte 3, where that
  // character starts.
  EXPECT_EQ(utf8_prefix(snowman + snowman, 5), snowman);
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
}

TEST(SafeWrite, NeverFollowsALinkOrReplacesAnEntry) {
  TempDir d, outside;
  auto dest = create_destination_dir((d / "dest/sub").string());
  ASSERT_TRUE(dest);
  // One link to a folder, one to a file name that could be created outside, and one dangling: an
  // open that followed any of them would leave a trace in the outside folder or succeed where it
  // must fail.
  fs::create_directory_symlink(outside.path(), d / "dest/sub/planted_dir");
  fs::create_symlink(outside / "f.txt", d / "dest/sub/planted_file");
  fs::create_symlink(outside / "missing", d / "dest/sub/dangling");
  write_file(d / "dest/sub/existing", std::string("keep me"));

  auto through_link = make_subdir_at(dest->get(), "planted_dir");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().text(), "\"planted_dir\" is a symbolic link; nothing is written through one");
  // mkdirat reports only that the name is taken. The refusal comes from opening the entry as a
  // folder, so the caller sees ENOTDIR and not EEXIST.
  auto onto_file = make_subdir_at(dest->get(), "existing");
  ASSERT_FALSE(onto_file);
  EXPECT_EQ(onto_file.error().os_code, ENOTDIR);
  for (const char* name : {"planted_file", "dangling", "existing", "planted_dir"}) {
    SCOPED_TRACE(name);
    // The dangling link counts as an entry too, because the lookup does not follow it to its
    // missing target.
    EXPECT_TRUE(entry_exists_at(dest->get(), name));
    auto f = create_new_file_at(dest->get(), name);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().os_code, EEXIST);
  }
  // These names would address the folder itself, its parent or something deeper, so both calls
  // refuse them.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(make_subdir_at(dest->get(), bad));
    EXPECT_FALSE(create_new_file_at(dest->get(), bad));
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(read_file(d / "dest/sub/existing"), (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));

  // A folder made once is entered again, a new file is created empty.
  auto sub = make_subdir_at(dest->get(), "new");
  ASSERT_TRUE(sub);
  // The second call finds the folder there, which is not an error for make_subdir_at.
  ASSERT_TRUE(make_subdir_at(dest->get(), "new"));
  auto f = create_new_file_at(sub->get(), "x");
  ASSERT_TRUE(f);
  EXPECT_TRUE(fs::is_regular_file(d / "dest/sub/new/x"));
}

TEST(SafeWrite, ReplaceRenamesANewFileOverTheOld) {
  TempDir d;
  auto dir = open_dir(d.path().string());
  ASSERT_TRUE(dir);
  write_file(d / "f.bin", std::string("old content"));
  // Mode 0600 is narrower than the 0666 a new file is asked for, so the check below shows that the
  // old mode was carried over.
  fs::permissions(d / "f.bin", fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<uint8_t> fresh = {'n', 'e', 'w'};
  auto r = replace_file_at(dir->get(), "f.bin", fresh, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->kept_name);
  EXPECT_EQ(read_file(d / "f.bin"), fresh);
  EXPECT_EQ(fs::status(d / "f.bin").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A link under the name is not a file to replace.
  fs::create_symlink("f.bin", d / "l.bin");
  // The type check looks at the link itself and refuses before anything is staged or kept, even
  // though the link leads to a regular file.
  EXPECT_FALSE(replace_file_at(dir->get(), "l.bin", fresh, true));
  // Only the last dot starts the extension, and a leading dot does not start one. In the 255-byte
  // name the 15 bytes of " (as recovered)" push the stem down to 240.
  EXPECT_EQ(kept_copy_name("a.tar.gz", 1), "a.tar (as recovered).gz");
  EXPECT_EQ(kept_copy_name(".bashrc", 3), ".bashrc (as recovered 3)");
  EXPECT_LE(kept_copy_name(repeat("z", 255), 1).size(), kMaxNameBytes);
}

}  // namespace
}  // namespace kd::outfile
