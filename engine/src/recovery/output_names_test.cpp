// Safe names, output folders and unique names of recovered files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outfile/name_fit.h"
#include "recovery/output_names.h"

namespace kd {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeFileName, Table) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      // Reserved device names, by the text before the first dot.
      {"CON.txt", "_CON.txt"}, {"com1", "_com1"}, {"Lpt9.log", "_Lpt9.log"}, {"aux.tar.gz", "_aux.tar.gz"},
      {"nul", "_nul"}, {"PRN.", "_PRN"},
      {"COM0.txt", "COM0.txt"}, {"COM10", "COM10"}, {"CONSOLE.txt", "CONSOLE.txt"}, {"con .txt", "con .txt"},
      // Each reserved character and each control character is one underscore.
      {"a:b", "a_b"}, {"<>:\"/\\|?*", "_________"}, {"tab\there", "tab_here"}, {std::string("nul\0x", 5), "nul_x"},
      {"del\x7f", "del_"}, {"c1\xC2\x85x", "c1_x"},  // U+0085 is a control character
      // Trailing dots and blanks go; leading ones stay.
      {"report. . .", "report"}, {"...", "_recovered"}, {" ", "_recovered"}, {"", "_recovered"},
      {" lead", " lead"}, {".", "_recovered"}, {"..", "_recovered"}, {"x\t", "x_"},
      // Other characters are kept as they are.
      {"Résumé 2024 — final.docx", "Résumé 2024 — final.docx"}, {"\xE2\x98\x83.png", "\xE2\x98\x83.png"},
      // Bytes that are not UTF-8 become U+FFFD.
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
      // Capped at 255 bytes on a character boundary, keeping the extension.
      {repeat("a", 300) + ".jpg", repeat("a", 251) + ".jpg"},
      {repeat("\xC3\xA9", 200) + ".jpg", repeat("\xC3\xA9", 125) + ".jpg"},
      {repeat("b", 254) + " " + repeat("c", 10), repeat("b", 254)},
  };
  for (const Row& r : rows) EXPECT_EQ(sanitize_file_name(r.in), r.out) << r.in;
}

TEST(OutputLocation, RecordedFoldersStayBelowTheDestination) {
  struct Row {
    std::string path, name;
    std::string folder, file;
  };
  const Row rows[] = {
      {"\\Users\\bob\\Report.docx", "report.docx", "Users/bob", "report.docx"},
      {"\\Users\\bob\\Report.docx", "other.docx", "Users/bob/Report.docx", "other.docx"},
      {"\\<unknown>\\docs\\a.txt", "a.txt", "docs", "a.txt"},
      {"\\x\\<UNKNOWN>\\y\\<unknown>\\z\\a.txt", "a.txt", "z", "a.txt"},
      {"a/./b//c", "f", "a/b/c", "f"},
      {"\\..\\x\\f.txt", "f.txt", "_recovered/x", "f.txt"},
      {"../../../etc/passwd", "passwd", "_recovered/_recovered/_recovered/etc", "passwd"},
      {"", "f", "", "f"},
      {"C:\\Windows\\System32\\drivers", "etc", "C_/Windows/System32/drivers", "etc"},
      {"\\\\?\\GLOBALROOT\\dev\\x", "y", "_/GLOBALROOT/dev/x", "y"},
      {"\\dir. \\CON\\aux.d\\", "nul", "dir/_CON/_aux.d", "_nul"},
      {"\\d\\..", "..", "d", "_recovered"},
      {"\\" + repeat("f", 400) + "\\x", "x", repeat("f", 255), "x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path + " | " + r.name);
    const OutputLocation loc = output_location(r.path, r.name, false);
    EXPECT_EQ(loc.relative_folder(), r.folder);
    EXPECT_EQ(loc.name, r.file);
    for (const std::string& f : loc.folders) {
      EXPECT_FALSE(f.empty() || f == "." || f == ".." || f.find('/') != std::string::npos || f.size() > 255) << f;
    }
  }
}

TEST(OutputLocation, CarvedFilesGoToCategoryFolders) {
  struct Row {
    std::string name, folder;
  };
  const Row rows[] = {
      {"carved_0000000000001000.JPG", "Images"}, {"a.heic", "Images"}, {"a.tiff", "Images"},
      {"v.mkv", "Videos"}, {"s.flac", "Audio"}, {"d.docx", "Documents"}, {"m.eml", "Documents"},
      {"a.7z", "Archives"}, {"a.tar", "Archives"}, {"x.java", "Code"}, {"x.h", "Code"}, {"k.sys", "System"},
      {"n.sqlite", "Other"}, {"n.aiff", "Other"}, {"n.cab", "Other"}, {"n.icns", "Other"},
      {"", "Other"},    // "_recovered" has no dot: looked up whole
      {"c", "Code"},    // a name without a dot is its own extension
      {"x.", "Other"},  // the trailing dot goes, leaving "x", which is not listed
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const OutputLocation loc = output_location("\\ignored\\for\\carved", r.name, true);
    ASSERT_EQ(loc.folders.size(), 1u);
    EXPECT_EQ(loc.folders[0], r.folder);
  }
}

TEST(NumberedName, TheNumberGoesBeforeTheLastExtension) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"photo.jpg", "photo (2).jpg"}, {"README", "README (2)"}, {"a.tar.gz", "a.tar (2).gz"}, {".bashrc", " (2).bashrc"}};
  for (const auto& [in, out] : rows) EXPECT_EQ(outfile::numbered_name(in, 2), out) << in;
  EXPECT_EQ(outfile::numbered_name("photo.jpg", 20001), "photo (20001).jpg");
  // A long name keeps its number and extension within 255 bytes.
  const std::string long_name = repeat("x", 251) + ".jpg";
  EXPECT_EQ(outfile::numbered_name(long_name, 2), repeat("x", 247) + " (2).jpg");
}

}  // namespace
}  // namespace kd
