// Hostile names, recorded paths and planted links never create anything
// outside the destination, and never open or replace an existing entry; a
// file is written under a temporary name and takes the first free name;
// folders made for a file that failed go again.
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

// A file placed as a run places it: its folder, a temporary file written
// and closed, then its name.  Gives the shown name ("folder/name") or the
// failure's text.
struct Placed {
  std::string shown;
  std::string error;
};
Placed place_in(OutputFolders& folders, NameNumbers& numbers, const OutputLocation& loc) {
  auto dir = folders.enter(loc);
  if (!dir) return {"", dir.error().error};
  auto partial = outfile::create_partial_file_at((*dir)->fd.get(), loc.name);
  if (!partial) return {"", partial.error().text()};
  partial->fd.reset();
  auto named = name_written_file(**dir, partial->name, loc.name, numbers);
  if (!named) return {"", named.error().text()};
  return {(*dir)->rel.empty() ? *named : (*dir)->rel + "/" + *named, ""};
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
  OutputFolders folders(*dest_fd, dest.string());
  NameNumbers numbers;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path + " | " + r.name);
    const Placed placed = place_in(folders, numbers, output_location(r.path, r.name, r.carved));
    if (r.shown.empty()) {
      EXPECT_EQ(placed.error, r.error);
      continue;
    }
    ASSERT_EQ(placed.error, "");
    EXPECT_EQ(placed.shown, r.shown);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / r.shown)));
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_file(dest / "kept.txt"), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'r', 'u', 'n'}));
  for (const std::string& e : tree(root.path())) {
    EXPECT_TRUE(e.rfind("dest", 0) == 0 || e == "outside/") << e;
  }
}

TEST(OutputPlacement, NamesTakenOnDiskAreSkipped) {
  TempDir root;
  auto dest_fd = outfile::create_destination_dir((root / "d").string());
  ASSERT_TRUE(dest_fd);
  fs::create_directories(root / "d/Docs");
  write_file(root / "d/Docs/photo (2).jpg", std::string("x"));
  fs::create_directories(root / "d/Docs/photo (4).jpg");  // a folder counts as taken too
  OutputFolders folders(*dest_fd, (root / "d").string());
  NameNumbers numbers;
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(place_in(folders, numbers, output_location("\\Docs", "photo.jpg", false)).shown);
  EXPECT_EQ(got, (std::vector<std::string>{"Docs/photo.jpg", "Docs/photo (3).jpg", "Docs/photo (5).jpg",
                                           "Docs/photo (6).jpg"}));
  // The disk decides what is taken: a folder differing in case is another
  // folder here, and a case-insensitive file system refuses the name itself.
  EXPECT_EQ(place_in(folders, numbers, output_location("\\docs", "photo.jpg", false)).shown, "docs/photo.jpg");
  // No temporary file is left.
  for (const auto& e : fs::recursive_directory_iterator(root / "d")) {
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
  }
  // Many files of one name stay cheap: each number is found in one try.
  for (int i = 1; i <= 3000; ++i) (void)place_in(folders, numbers, output_location("\\Many", "same.bin", false));
  EXPECT_EQ(place_in(folders, numbers, output_location("\\Many", "same.bin", false)).shown, "Many/same (3001).bin");
}

TEST(OutputPlacement, TriesForAFreeNameAreBounded) {
  TempDir root;
  auto dest_fd = outfile::create_destination_dir((root / "d").string());
  ASSERT_TRUE(dest_fd);
  write_file(root / "d/x", std::string());
  for (unsigned n = 2; n <= kMaxNameAttempts + 1; ++n) write_file(root / ("d/x (" + std::to_string(n) + ")"), std::string());
  OutputFolders folders(*dest_fd, (root / "d").string());
  NameNumbers numbers;
  EXPECT_EQ(place_in(folders, numbers, output_location("", "x", false)).error, "no free name for \"x\" after 10000 tries");
}

// A file that fails takes away the folders made for it, and only those:
// not a folder that was there before, nor one that holds another file.
TEST(OutputPlacement, FoldersMadeForAFailedFileGoAgain) {
  TempDir root;
  const fs::path dest = root / "d";
  auto dest_fd = outfile::create_destination_dir(dest.string());
  ASSERT_TRUE(dest_fd);
  fs::create_directories(dest / "Was");
  OutputFolders folders(*dest_fd, dest.string());
  auto failed = folders.enter(output_location("\\Was\\new\\deeper", "f.txt", false));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(fs::is_directory(dest / "Was/new/deeper"));
  folders.remove_if_empty(*failed);
  EXPECT_TRUE(fs::is_directory(dest / "Was"));
  EXPECT_FALSE(fs::exists(dest / "Was/new"));
  // Made again for the next file, kept once a file is in it.
  NameNumbers numbers;
  EXPECT_EQ(place_in(folders, numbers, output_location("\\Was\\new\\deeper", "g.txt", false)).shown, "Was/new/deeper/g.txt");
  auto again = folders.enter(output_location("\\Was\\new\\deeper", "h.txt", false));
  ASSERT_TRUE(again);
  folders.remove_if_empty(*again);
  EXPECT_TRUE(fs::is_regular_file(dest / "Was/new/deeper/g.txt"));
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
  OutputFolders folders(*dest_fd, dest.string());
  NameNumbers numbers;
  auto place = [&](const std::string& path, const std::string& name) {
    return place_in(folders, numbers, output_location(path, name, false));
  };

  auto a = place("\\Docs\\sub", "a.txt");
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.shown, "Docs/sub/a.txt");
  EXPECT_TRUE(fs::is_regular_file(dest / "Docs/sub/a.txt"));

  // Removed: made again; the run's numbering goes on.
  fs::remove_all(dest / "Docs");
  auto b = place("\\Docs\\sub", "a.txt");
  ASSERT_EQ(b.error, "");
  EXPECT_EQ(b.shown, "Docs/sub/a (2).txt");
  EXPECT_TRUE(fs::is_regular_file(dest / "Docs/sub/a (2).txt"));

  // Renamed away: the new file goes to a new folder at the path, not into
  // the renamed one.
  fs::rename(dest / "Docs", root / "moved");
  auto c = place("\\Docs\\sub", "c.txt");
  ASSERT_EQ(c.error, "");
  EXPECT_TRUE(fs::is_regular_file(dest / "Docs/sub/c.txt"));
  EXPECT_FALSE(fs::exists(root / "moved/sub/c.txt"));

  // Replaced by a link out of the destination: refused as on a first visit.
  fs::remove_all(dest / "Docs");
  fs::create_directory_symlink(outside, dest / "Docs");
  auto d = place("\\Docs\\sub", "d.txt");
  EXPECT_EQ(d.error, "\"Docs\" is a symbolic link; nothing is written through one");
  EXPECT_TRUE(fs::is_empty(outside));

  // More folders than are kept open, visited twice over.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < OutputFolders::kMaxHeld + 5; ++i) {
      const std::string folder = "f" + std::to_string(i);
      auto p = place("\\" + folder, "x.bin");
      ASSERT_EQ(p.error, "");
      EXPECT_EQ(p.shown, folder + (round == 0 ? "/x.bin" : "/x (2).bin"));
      EXPECT_TRUE(fs::is_regular_file(dest / p.shown));
    }
  }
  // Files in the destination itself.
  auto e = place("", "top.txt");
  EXPECT_EQ(e.shown, "top.txt");
  EXPECT_TRUE(fs::is_regular_file(dest / "top.txt"));
}

}  // namespace
}  // namespace kd
