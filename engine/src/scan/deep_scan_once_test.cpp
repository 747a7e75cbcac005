// A deep scan lists each file once: a photo its directory entry lists and
// its signature search finds at the same first byte with the same length
// is the entry, marked, not a carve of its own; a carve that differs (its
// own start, or a length other than the entry's) stays its own entry.
// Volumes made by the real tools (mkfs.fat + mtools, mkfs.exfat +
// exfat-fuse, mkntfs + ntfs-3g), photos made by cjpeg.
#include <gtest/gtest.h>

#include <iostream>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/carve_fixtures.h"
#include "testing/scan_test_support.h"
#include "testing/test_support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;

bool sh(const std::string& cmd) {
  const auto r = testing::run_command(cmd, 120);
  EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
  return r.exit_code == 0;
}

struct OnceScan {
  testing::DecodedScan scan;
  std::map<std::string, const Json*> by_name;         // listed entries (not carved) by name
  std::map<uint64_t, const Json*> carved;             // carved entries by start, less the ones named later
  std::set<std::tuple<std::string, uint64_t, uint64_t>> marked;  // FoundBySignature
  size_t named_carves = 0;                            // carves sent, then named as a file listed after them
  size_t entries = 0;                                 // the entries a page keeps (named carves left out)
  uint64_t finished_found = 0;
  uint64_t last_progress_found = 0;
};

OnceScan deep_scan(const fs::path& image) {
  OnceScan o;
  RecordingEventSink sink;
  const auto r = testing::run_scan_on_thread(sink, VolumeSource{image.string(), 0, fs::file_size(image), false}, true,
                                             make_cancel_flag());
  EXPECT_TRUE(r) << (r ? "" : r.error());
  o.scan = testing::decode_scan(sink);
  for (const Json& e : o.scan.entries) {
    const std::string source = e["source"];
    if (source == "Carved" || source == "CarvedFragmented") {
      o.carved[e["record_number"].get<uint64_t>()] = &e;
    } else {
      o.by_name.emplace(e["name"].get<std::string>(), &e);  // the first pass's entry
    }
  }
  for (const Json& ev : o.scan.events) {
    if (ev["type"] == "FoundBySignature") {
      for (const Json& f : ev["data"]) {
        const auto key = std::tuple{f["source"].get<std::string>(), f["record_number"].get<uint64_t>(),
                                    f["size"].get<uint64_t>()};
        EXPECT_TRUE(o.marked.insert(key).second) << "marked twice: " << f.dump();
        if (f.contains("carved")) {
          const auto it = o.carved.find(f["carved"].get<uint64_t>());
          if (it == o.carved.end()) {
            ADD_FAILURE() << "names no carve sent: " << f.dump();
            continue;
          }
          EXPECT_EQ((*it->second)["size"], f["size"]);
          o.carved.erase(it);
          ++o.named_carves;
        }
      }
    } else if (ev["type"] == "Finished") {
      o.finished_found = ev["data"]["entries_found"];
    } else if (ev["type"] == "Progress") {
      o.last_progress_found = ev["data"]["entries_found"];
    }
  }
  o.entries = o.scan.entries.size() - o.named_carves;
  return o;
}

// Photos of a few sizes, each its own picture; names photoN.jpg.
std::vector<std::string> make_photos(const testing::TempDir& dir, int count) {
  std::vector<std::string> names;
  std::string cmd = "cd " + testing::shell_quote(dir.path().string());
  for (int i = 0; i < count; ++i) {
    const std::string n = "photo" + std::to_string(i);
    testing::write_file(dir / (n + ".ppm"), carve_test::make_ppm(64 + 8 * i, 48 + 8 * i, 100 + i));
    cmd += " && cjpeg -quality 85 " + n + ".ppm > " + n + ".jpg";
    names.push_back(n + ".jpg");
  }
  EXPECT_TRUE(sh(cmd));
  return names;
}

// The listed entry of a file: by its name, or with its first letter
// unknown (a deleted FAT short name: "_hoto0.jpg").
std::map<std::string, const Json*>::const_iterator listed(const OnceScan& o, const std::string& name) {
  auto it = o.by_name.find(name);
  return it != o.by_name.end() ? it : o.by_name.find("_" + name.substr(1));
}

// Every deleted photo once: its listed entry, named in FoundBySignature with
// its own size, and no carve at its first byte.  Gives the marks checked.
size_t expect_each_once(const OnceScan& o, const std::vector<std::string>& photos, const testing::TempDir& dir,
                        const std::string& source) {
  size_t checked = 0;
  for (const std::string& p : photos) {
    SCOPED_TRACE(p);
    const auto it = listed(o, p);
    if (it == o.by_name.end()) {
      std::string names;
      for (const auto& [n, e] : o.by_name) names += " " + n;
      ADD_FAILURE() << "not listed among:" << names;
      continue;
    }
    const Json& e = *it->second;
    EXPECT_EQ(e["source"], source);
    EXPECT_EQ(e["size"].get<uint64_t>(), fs::file_size(dir / p));
    EXPECT_TRUE(o.marked.contains({source, e["record_number"].get<uint64_t>(), e["size"].get<uint64_t>()}))
        << "not marked: " << e.dump();
    ++checked;
  }
  return checked;
}

TEST(DeepScanOnce, Fat32PhotosListedOnceAndDifferingCarvesKept) {
  for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "cjpeg"}) {
    if (!testing::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
  }
  testing::TempDir dir;
  const std::string d = testing::shell_quote(dir.path().string());
  // Eight photos deleted one by one in DCIM, twenty with their folder
  // DCIM/100CANON, whose directory takes three clusters: the entries of its
  // later two are found in the bytes the signature search reads, and listed
  // after it.
  const std::vector<std::string> photos = make_photos(dir, 28);
  // tail.jpg: a photo with 3000 bytes after its end marker (the directory's
  // length is not the carve's); inside.bin: a photo ten sectors into a file
  // (the carve starts where no entry does).
  ASSERT_TRUE(sh("cd " + d + " && cat photo0.jpg > tail.jpg && head -c 3000 /dev/zero | tr '\\0' 'x' >> tail.jpg && "
                 "head -c 5120 /dev/zero | tr '\\0' 'y' > inside.bin && cat photo1.jpg >> inside.bin && "
                 "mkfs.fat -F 32 -s 1 -S 512 -C fat32.img 34000 >/dev/null"));
  const std::string mt = "cd " + d + " && MTOOLS_SKIP_CHECK=1 ";
  std::string copy = mt + "mmd -i fat32.img ::/DCIM ::/DCIM/100CANON && " + mt + "mcopy -i fat32.img";
  for (size_t i = 0; i < 8; ++i) copy += " " + photos[i];
  copy += " tail.jpg inside.bin keep.jpg ::/DCIM/ && " + mt + "mcopy -i fat32.img";
  for (size_t i = 8; i < photos.size(); ++i) copy += " " + photos[i];
  copy += " ::/DCIM/100CANON/";
  ASSERT_TRUE(sh("cd " + d + " && cp photo2.jpg keep.jpg"));
  ASSERT_TRUE(sh(copy));
  std::string del = mt + "mdel -i fat32.img";
  for (size_t i = 0; i < 8; ++i) del += " ::/DCIM/" + photos[i];
  del += " ::/DCIM/tail.jpg ::/DCIM/inside.bin && " + mt + "mdeltree -i fat32.img ::/DCIM/100CANON";
  ASSERT_TRUE(sh(del));

  const OnceScan o = deep_scan(dir / "fat32.img");
  EXPECT_EQ(expect_each_once(o, photos, dir, "FatDirectory"), photos.size());
  EXPECT_EQ(o.marked.size(), photos.size());
  EXPECT_GT(o.named_carves, 0u) << "the folder's later clusters were not listed after the search";

  // The carves that differ stay: tail.jpg's photo (its length), inside.bin's
  // (its start), and the existing keep.jpg (no deleted entry lists it).
  const auto carved_of_size = [&](uint64_t size) {
    size_t n = 0;
    for (const auto& [start, c] : o.carved) n += (*c)["size"].get<uint64_t>() == size;
    return n;
  };
  ASSERT_NE(listed(o, "tail.jpg"), o.by_name.end());
  ASSERT_NE(listed(o, "inside.bin"), o.by_name.end());
  for (size_t i = 0; i < photos.size(); ++i) {
    // photo0 is tail.jpg's photo, photo1 inside.bin's, photo2 keep.jpg.
    EXPECT_EQ(carved_of_size(fs::file_size(dir / photos[i])), i <= 2 ? 1u : 0u) << photos[i];
  }
  EXPECT_EQ(o.carved.size(), 3u);

  // The counts are of files: the listed ones and the three carves; the
  // deleted folder is an entry too.
  const uint64_t files = photos.size() + 2 + 3;
  EXPECT_EQ(o.entries, files + 1);
  EXPECT_EQ(o.finished_found, files);
  EXPECT_LE(o.last_progress_found, files);
}

// The same on the file systems written through FUSE: exFAT's files stored
// without a FAT chain and NTFS's non-resident streams in one run.
TEST(DeepScanOnce, ExfatAndNtfsPhotosListedOnce) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root (FUSE mounts)";
  struct Case {
    const char* kind;
    std::vector<const char*> tools;
    const char* make;   // in the test's folder: makes vol.img
    const char* mount;  // mounts vol.img on mnt (L: its loop device, when it takes one)
    const char* source;
  };
  const Case cases[] = {
      {"exFAT", {"mkfs.exfat", "mount.exfat-fuse"}, "truncate -s 8M vol.img && mkfs.exfat vol.img >/dev/null",
       "L=$(losetup -f --show vol.img) && mount.exfat-fuse \"$L\" mnt >/dev/null 2>&1", "ExfatDirectory"},
      {"NTFS", {"mkntfs", "ntfs-3g"}, "truncate -s 8M vol.img && mkntfs -q -F -f vol.img", "ntfs-3g vol.img mnt",
       "NtfsMft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    bool have = testing::have_tool("cjpeg");
    for (const char* tool : c.tools) have = have && testing::have_tool(tool);
    if (!have) {
      std::cerr << "[ SKIPPED  ] " << c.kind << ": a tool is missing\n";
      continue;
    }
    testing::TempDir dir;
    const std::string d = testing::shell_quote(dir.path().string());
    fs::create_directories(dir / "mnt");
    const std::vector<std::string> photos = make_photos(dir, 5);
    ASSERT_TRUE(sh("cd " + d + " && cat photo0.jpg > tail.jpg && head -c 3000 /dev/zero >> tail.jpg && " + c.make));
    // Mounted, changed, unmounted; the loop device let go also after a failure.
    const auto mounted = [&](const std::string& what) {
      return sh("cd " + d + " && L= && " + c.mount + " && " + what +
                "; rc=$?; umount mnt 2>/dev/null; if [ -n \"$L\" ]; then losetup -d \"$L\"; fi; exit $rc");
    };
    std::string copy = "mkdir mnt/DCIM && cp";
    for (const std::string& p : photos) copy += " " + p;
    ASSERT_TRUE(mounted(copy + " tail.jpg mnt/DCIM/"));
    ASSERT_TRUE(mounted("rm mnt/DCIM/*.jpg"));

    const OnceScan o = deep_scan(dir / "vol.img");
    EXPECT_EQ(expect_each_once(o, photos, dir, c.source), photos.size());
    EXPECT_EQ(o.marked.size(), photos.size());
    // tail.jpg's photo is carved on its own (its length is not the entry's).
    size_t of_photo0 = 0;
    for (const auto& [start, e] : o.carved) of_photo0 += (*e)["size"].get<uint64_t>() == fs::file_size(dir / photos[0]);
    EXPECT_EQ(of_photo0, 1u);
    ASSERT_NE(listed(o, "tail.jpg"), o.by_name.end());
  }
}

}  // namespace
}  // namespace kd
