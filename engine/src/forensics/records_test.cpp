/*
 * Pins the JSON text of manifests and progress messages and the answers of the readers. A manifest
 * goes out through manifest_file_text or manifest_compact_json, is compared with literal text and
 * comes back through read_manifest_text, where it must equal the value it started from. Damaged
 * texts are derived from a good one and their refusals compared word for word, so a change to
 * layout, key order or message wording shows up here. Command arguments take a shorter way: they
 * are parsed to Json first, and their refusals carry no line and column.
 */
#include "forensics/records.h"

#include <gtest/gtest.h>

#include "forensics/records_read.h"

namespace kd::forensics {
namespace {

// Values that a careless writer or reader would change: spaces at both ends, quotes, a backslash,
// a control byte, UTF-8 text and integers that a double cannot hold. 9007199254740993 is 2^53 + 1,
// which a double would round to 9007199254740992. The tool's name and version are left alone, so
// the layout test also pins their defaults.
ImageManifest manifest_with_ranges() {
  ImageManifest m;
  m.case_info = {" 2024/17 ", "Q \"Z\" \\ x", "line\nfeed\x01", ""};
  m.source = "/dev/sdb (offset 1048576, length 18014398509481985)";
  m.source_len = 18'014'398'509'481'985ull;  // above 2^53
  m.image_path = "/cases/a b/\xc3\xa9.img";
  m.image_len = 18'446'744'073'709'551'615ull;
  m.sha256 = std::string(64, 'f');
  m.started_ms = 1;
  m.finished_ms = 2;
  m.verified = true;
  m.unreadable = {{512, 1024, "platform error: read failed: Input/output error (os error 5)"},
                  {9'007'199'254'740'993ull, 188, "end of device"}};
  return m;
}

// The disk record comes last and only when known; it reads back as written.
TEST(ImageManifestFile, SourceDiskAfterTheOtherKeys) {
  ImageManifest m = manifest_with_ranges();
  m.unreadable.clear();
  // The two absent values must be written as null, not left out, and read back as absent.
  m.source_disk = SourceDisk{"ATA \"Disk\"", std::nullopt, 18446744073709551615ull, 512, std::nullopt};
  const std::string text = manifest_file_text(m);
  EXPECT_NE(text.find("  \"unreadable\": [],\n  \"sourceDisk\": {\n    \"model\": \"ATA \\\"Disk\\\"\",\n"
                      "    \"serial\": null,\n    \"sizeBytes\": 18446744073709551615,\n    \"logicalSectorSize\": 512,\n"
                      "    \"physicalSectorSize\": null\n  }\n}"),
            std::string::npos)
      << text;
  auto back = read_manifest_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  m.source_disk->serial = "S3Z9";
  m.source_disk->physical_sector_size = 4096;
  back = read_manifest_text(manifest_compact_json(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  // Cuts the text just before the disk key, keeping the comma in front of it, and closes the
  // object with a disk that has a model and nothing else. Such a record is refused as a whole, not
  // read with gaps.
  const std::string bad = manifest_compact_json(m).substr(0, manifest_compact_json(m).find("\"sourceDisk\"")) +
                          "\"sourceDisk\":{\"model\":\"x\"}}";
  EXPECT_FALSE(read_manifest_text(bad));

  // The whole-disk mark and the backup boot sector come after it, only when
  // set, and read back; a wrong type is refused.
  EXPECT_EQ(manifest_compact_json(m).find("wholeDisk"), std::string::npos);
  EXPECT_EQ(manifest_compact_json(m).find("bootSectorBackup"), std::string::npos);
  m.whole_disk = true;
  m.boot_sector_backup = 3072;
  const std::string marked = manifest_compact_json(m);
  // ends_with fixes the order of the last keys as well as their values: the mark, the backup
  // sector's byte, then the closing brace.
  EXPECT_TRUE(marked.ends_with(",\"wholeDisk\":true,\"bootSectorBackup\":3072}")) << marked;
  back = read_manifest_text(marked);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  std::string wrong = marked;
  // The five characters :3072 become a quoted number. The text is still valid JSON, so the refusal
  // comes from the field's type.
  wrong.replace(wrong.find(":3072"), 5, ":\"3072\"");
  EXPECT_FALSE(read_manifest_text(wrong));
}

TEST(ImageManifestFile, LayoutEscapesAndBigNumbers) {
  const std::string want =
      "{\n"
      "  \"tool\": \"Kelvadrome\",\n"
      "  \"toolVersion\": \"0.1.0\",\n"
      "  \"case\": {\n"
      "    \"caseNumber\": \" 2024/17 \",\n"
      "    \"examiner\": \"Q \\\"Z\\\" \\\\ x\",\n"
      "    \"legalAuthority\": \"line\\nfeed\\u0001\",\n"
      "    \"notes\": \"\"\n"
      "  },\n"
      "  \"source\": \"/dev/sdb (offset 1048576, length 18014398509481985)\",\n"
      "  \"sourceLen\": 18014398509481985,\n"
      "  \"imagePath\": \"/cases/a b/\xc3\xa9.img\",\n"
      "  \"imageLen\": 18446744073709551615,\n"
      "  \"sha256\": \"" + std::string(64, 'f') + "\",\n"
      "  \"startedMs\": 1,\n"
      "  \"finishedMs\": 2,\n"
      "  \"verified\": true,\n"
      "  \"unreadable\": [\n"
      "    {\n"
      "      \"offset\": 512,\n"
      "      \"length\": 1024,\n"
      "      \"error\": \"platform error: read failed: Input/output error (os error 5)\"\n"
      "    },\n"
      "    {\n"
      "      \"offset\": 9007199254740993,\n"
      "      \"length\": 188,\n"
      "      \"error\": \"end of device\"\n"
      "    }\n"
      "  ]\n"
      "}";
  const ImageManifest m = manifest_with_ranges();
  EXPECT_EQ(manifest_file_text(m), want);
  auto back = read_manifest_text(want);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  // An empty list stays on its key's line as [] even in the indented layout.
  ImageManifest empty = m;
  empty.unreadable.clear();
  EXPECT_NE(manifest_file_text(empty).find("  \"unreadable\": []\n}"), std::string::npos);
  const std::string compact = manifest_compact_json(empty);
  EXPECT_EQ(compact.rfind("{\"tool\":\"Kelvadrome\",\"toolVersion\":\"0.1.0\",\"case\":{\"caseNumber\":", 0), 0u);
  EXPECT_NE(compact.find(",\"verified\":true,\"unreadable\":[]}"), std::string::npos);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  // Without the last two arguments the pass is "copy" and the retry count is 0.
  EXPECT_EQ(progress_json(1048577, 2097152), "{\"done\":1048577,\"total\":2097152,\"pass\":\"copy\",\"retryBytes\":0}");
  EXPECT_EQ(progress_json(5, 9, "trim", 4096), "{\"done\":5,\"total\":9,\"pass\":\"trim\",\"retryBytes\":4096}");
}

TEST(ImageManifestFile, ReadingFaultsArePlaced) {
  const std::string good = manifest_file_text(manifest_with_ranges());
  auto without = [&](const std::string& key) {
    std::string s = good;
    const size_t at = s.find("  \"" + key + "\"");
    const size_t end = s.find('\n', at);
    return s.erase(at, end - at + 1);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"missing sha256", without("sha256"), "missing field `sha256` at line 29 column 1"},
      {"trailing characters", good + "\n x", "trailing characters at line 31 column 2"},
      {"white space after", good + " \n\t", ""},
      {"extra key", "{\"extra\": [1, {\"a\": 2}]," + good.substr(1), ""},
      {"duplicate key", "{\"tool\": \"x\"," + good.substr(1), "duplicate field `tool` at line 30 column 1"},
      {"notes absent", std::string(good).replace(good.find(",\n    \"notes\": \"\""), 17, ""), ""},
      {"array of eleven", "[\"Kelvadrome\", \"0.1.0\", [\"1\", \"e\", \"w\"], \"s\", 1, \"p\", 1, \"h\", 1, 2, true]",
       "invalid length 11, expected struct ImageManifest with 12 elements at line 1 column 73"},
      {"array form", "[\"Kelvadrome\", \"0.1.0\", [\"1\", \"e\", \"w\"], \"s\", 1, \"p\", 1, \"h\", 1, 2, true, [[0, 512, \"e\"]]]", ""},
      {"negative length", "[\"K\", \"0\", [\"1\", \"e\", \"w\"], \"s\", 1, \"p\", 1, \"h\", 1, 2, true, [[0, -512, \"e\"]]]",
       "invalid value: integer `-512`, expected u64 at line 1 column 78"},
      {"not JSON", "{\"tool\": }", "expected value at line 1 column 10"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_manifest_text(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << m.error();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), c.want);
    }
  }
}

TEST(AcquireRequestArgument, FormsAndRefusals) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;  // empty: reads
  };
  // The length message names four elements for the case although three are accepted, as the row
  // with the null lost volume shows. An empty volume path is no refusal at this stage.
  const std::vector<Case> cases = {
      {"object", R"({"volumePath":"/dev/sdb1","destDir":"/c","case":{"caseNumber":" 1 ","examiner":"e","legalAuthority":"w"},"x":1})", ""},
      {"lost volume null", R"({"volumePath":"","lostVolume":null,"destDir":"/c","case":["1","e","w"]})", ""},
      {"array of four", R"(["/dev/sdb1",{"devicePath":"/dev/sdb","offset":512,"size":1024},"/c",["1","e","w","n"]])", ""},
      {"no destDir", R"({"volumePath":"v","case":["1","e","w"]})", "missing field `destDir`"},
      {"array of three", R"(["v",null,"/c"])", "invalid length 3, expected struct AcquireRequest with 4 elements"},
      {"case of two", R"(["v",null,"/c",["1","e"]])", "invalid length 2, expected struct CaseInfo with 4 elements"},
      {"case number not text", R"({"volumePath":"v","destDir":"d","case":{"caseNumber":7,"examiner":"e","legalAuthority":"w"}})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_acquire_request(Json::parse(c.json));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want);
    }
  }
  // Cases are picked by position here and below, so a row inserted above the third would change
  // what these checks look at.
  auto r = read_acquire_request(Json::parse(cases[2].json));
  ASSERT_TRUE(r && r->lost_volume);
  EXPECT_EQ(r->lost_volume->offset, 512u);
  EXPECT_EQ(r->case_info.notes, "n");
  auto o = read_acquire_request(Json::parse(cases[0].json));
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->lost_volume);
  // The spaces around the case number survive: reading does not trim.
  EXPECT_EQ(o->case_info, (CaseInfo{" 1 ", "e", "w", ""}));
}

}  // namespace
}  // namespace kd::forensics
