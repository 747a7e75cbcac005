// Hostile names, recorded paths and planted links never create anything
// outside the destination, and never open an existing entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "outfile/safe_write.h"
#include "recovery/output_placement.h"
#include "testing/test_support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every entry below root, not following links.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(root).string() + (it->is_symlink() ? "@" : it->is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OutputPlacement, HostileInputStaysInsideTheDestination) {
  TempDir root;
  const fs::path dest = root / "dest", outside = root / "outside";
  fs::create_directories(outside);
  auto dest_fd = outfile::create_destination_dir(dest.string());
  ASSERT_TRUE(dest_fd);
  // Links planted in the destination, pointing out of it.
  fs::create_directory_symlink(outside, dest / "evil");
  fs::create_directory_symlink(outside, dest / "Images");
  fs::create_symlink(outside / "victim.txt", dest / "victim.txt");
  write_file(dest / "kept.txt", std::string("earlier run"));

  struct Row {
    std::string path, name;
    bool carved;
    std::string shown;   // empty: the file fails
    std::string error;   // the failure text, when it fails
  };
  const std::string long_name = std::string(400, 'n') + ".txt";
  const Row rows[] = {
      {"\\..\\..\\x", "f.txt", false, "_recovered/_recovered/x/f.txt", ""},
      {"/abs/olute", "../../f", false, "abs/olute/.._.._f", ""},
      {"C:\\Users", "C:evil", false, "C_/Users/C_evil", ""},
      {"\\<unknown>\\..", "x", false, "_recovered/x", ""},
      {"\\a", "CON", false, "a/_CON", ""},
      {"", long_name, false, std::string(251, 'n') + ".txt", ""},
      {"\\evil\\sub", "f", false, "", "\"evil\" is a symbolic link; nothing is written through one"},
      {"", "carved.jpg", true, "", "\"Images\" is a symbolic link; nothing is written through one"},
      {"", "victim.txt", false, "victim (2).txt", ""},  // the planted link is not opened
      {"", "kept.txt", false, "kept (2).txt", ""},      // an existing file is not emptied
  };
  UsedNameRegistry reg;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path + " | " + r.name);
    auto placed = place_output_file(*dest_fd, dest.string(), reg, output_location(r.path, r.name, r.carved));
    if (r.shown.empty()) {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().error, r.error);
      continue;
    }
    ASSERT_TRUE(placed) << placed.error().error;
    EXPECT_EQ(placed->shown_name, r.shown);
    EXPECT_EQ(placed->full_path, (dest / r.shown).string());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / r.shown)));
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_file(dest / "kept.txt"), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'r', 'u', 'n'}));
  for (const std::string& e : tree(root.path())) {
    EXPECT_TRUE(e.rfind("dest", 0) == 0 || e == "outside/") << e;
  }
}

TEST(OutputPlacement, NamesTakenOnDiskAndInTheRunAreSkipped) {
  TempDir root;
  auto dest_fd = outfile::create_destination_dir((root / "d").string());
  ASSERT_TRUE(dest_fd);
  fs::create_directories(root / "d/Docs");
  write_file(root / "d/Docs/photo (2).jpg", std::string("x"));
  fs::create_directories(root / "d/Docs/photo (4).jpg");  // a folder counts as taken too
  UsedNameRegistry reg;
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto p = place_output_file(*dest_fd, (root / "d").string(), reg, output_location("\\Docs", "photo.jpg", false));
    ASSERT_TRUE(p);
    got.push_back(p->shown_name);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Docs/photo.jpg", "Docs/photo (3).jpg", "Docs/photo (5).jpg",
                                           "Docs/photo (6).jpg"}));
  // A folder differing in case shares the run's names (case-insensitive targets).
  auto p = place_output_file(*dest_fd, (root / "d").string(), reg, output_location("\\docs", "photo.jpg", false));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->shown_name, "docs/photo (7).jpg");
}

TEST(OutputPlacement, TriesForAFreeNameAreBounded) {
  TempDir root;
  auto dest_fd = outfile::create_destination_dir((root / "d").string());
  ASSERT_TRUE(dest_fd);
  write_file(root / "d/x", std::string());
  for (unsigned n = 2; n <= kMaxNameAttempts + 1; ++n) write_file(root / ("d/x (" + std::to_string(n) + ")"), std::string());
  UsedNameRegistry reg;
  auto p = place_output_file(*dest_fd, (root / "d").string(), reg, output_location("", "x", false));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().error, "no free name for \"x\" after 10000 tries");
}


// A run keeps its folders open, yet every file lands where the old walk
// would put it: a folder removed, renamed away or replaced by a link
// between two files is made (or refused) afresh, and more folders than are
// kept open all stay usable.
TEST(OutputPlacement, FoldersKeptOpenAreCheckedAtTheirPathForEveryFile) {
  TempDir root;
  const fs::path dest = root / "d", outside = root / "outside";
  fs::create_directories(outside);
  auto dest_fd = outfile::create_destination_dir(dest.string());
  ASSERT_TRUE(dest_fd);
  UsedNameRegistry reg;
  OutputFolders folders(*dest_fd, dest.string());
  auto place = [&](const std::string& path, const std::string& name) {
    return place_output_file(folders, reg, output_location(path, name, false));
  };

  auto a = place("\\Docs\\sub", "a.txt");
  ASSERT_TRUE(a) << a.error().error;
  EXPECT_EQ(a->shown_name, "Docs/sub/a.txt");
  EXPECT_EQ(a->full_path, (dest / "Docs/sub/a.txt").string());
  EXPECT_TRUE(fs::is_regular_file(dest / "Docs/sub/a.txt"));

  // Removed: made again, and the run's names go on.
  fs::remove_all(dest / "Docs");
  auto b = place("\\Docs\\sub", "a.txt");
  ASSERT_TRUE(b) << b.error().error;
  EXPECT_EQ(b->shown_name, "Docs/sub/a (2).txt");
  EXPECT_TRUE(fs::is_regular_file(dest / "Docs/sub/a (2).txt"));

  // Renamed away: the new file goes to a new folder at the path, not into
  // the renamed one.
  fs::rename(dest / "Docs", root / "moved");
  auto c = place("\\Docs\\sub", "c.txt");
  ASSERT_TRUE(c) << c.error().error;
  EXPECT_TRUE(fs::is_regular_file(dest / "Docs/sub/c.txt"));
  EXPECT_FALSE(fs::exists(root / "moved/sub/c.txt"));

  // Replaced by a link out of the destination: refused as on a first visit.
  fs::remove_all(dest / "Docs");
  fs::create_directory_symlink(outside, dest / "Docs");
  auto d = place("\\Docs\\sub", "d.txt");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().error, "\"Docs\" is a symbolic link; nothing is written through one");
  EXPECT_TRUE(fs::is_empty(outside));

  // More folders than are kept open, visited twice over.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < OutputFolders::kMaxHeld + 5; ++i) {
      const std::string folder = "f" + std::to_string(i);
      auto p = place("\\" + folder, "x.bin");
      ASSERT_TRUE(p) << p.error().error;
      EXPECT_EQ(p->shown_name, folder + (round == 0 ? "/x.bin" : "/x (2).bin"));
      EXPECT_TRUE(fs::is_regular_file(dest / p->shown_name));
    }
  }
  // Files in the destination itself.
  auto e = place("", "top.txt");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->shown_name, "top.txt");
  EXPECT_TRUE(fs::is_regular_file(dest / "top.txt"));
}

}  // namespace
}  // namespace kd
