// The disk of preview/testdata/make_preview_disk.py (NTFS, FAT16 and exFAT partitions written
// through the real tools), made once per test process in a temporary folder
// removed at exit, with its manifest.  Used by the engine's preview and
// stream tests and by the commands' end-to-end tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/expected.h"
#include "disk/volume_source.h"
#include "testing/test_support.h"

namespace kd::testing {

struct PreviewDiskFile {
  std::string volume;  // "ntfs", "fat", "exfat"
  std::optional<uint64_t> record;
  std::string name;    // "photo.jpg", "Packed\log.txt", "photo.jpg:thumbnail"
  uint64_t size = 0;
  std::string sha256;
  std::string note;    // "", "live", "stream", "dir", "reused"
  std::filesystem::path contents;  // the bytes written
};

struct PreviewDisk {
  static constexpr uint64_t kNtfsOffset = 2048 * 512ull, kNtfsSize = 32768 * 512ull;
  static constexpr uint64_t kFatOffset = 34816 * 512ull, kFatSize = 16384 * 512ull;
  static constexpr uint64_t kExfatOffset = 51200 * 512ull, kExfatSize = 16384 * 512ull;

  TempDir dir;
  std::filesystem::path image;
  std::vector<PreviewDiskFile> files;

  // The manifest row of that volume and name; fails the test when missing.
  const PreviewDiskFile& file(const std::string& volume, const std::string& name) const {
    for (const auto& f : files) {
      if (f.volume == volume && f.name == name) return f;
    }
    ADD_FAILURE() << "no " << volume << " file " << name << " in the manifest";
    static const PreviewDiskFile none;
    return none;
  }
  // A partition of the image file as a source.
  VolumeSource ntfs() const { return {image.string(), kNtfsOffset, kNtfsSize, false}; }
  VolumeSource fat() const { return {image.string(), kFatOffset, kFatSize, false}; }
  VolumeSource exfat() const { return {image.string(), kExfatOffset, kExfatSize, false}; }
};

inline const std::vector<std::string>& preview_disk_tools() {
  static const std::vector<std::string> tools = {"python3", "mkntfs", "ntfs-3g", "setfattr", "mkfs.fat",
                                                 "mcopy", "mshowfat", "mdel", "mkfs.exfat", "mount.exfat-fuse",
                                                 "losetup", "sfdisk"};
  return tools;
}

// The disk, or nullptr with the reason: a reason to skip (not root, a tool
// missing), or, with *failed set, the fixture script's failure.  Made at the
// first call.
inline const PreviewDisk* preview_disk(std::string* why_not = nullptr, bool* failed = nullptr) {
  struct Made {
    std::unique_ptr<PreviewDisk> disk;
    std::string why;
    bool failed = false;
  };
  static Made made = [] {
    Made m;
    if (!is_root()) {
      m.why = "needs root (FUSE mounts and loop devices)";
      return m;
    }
    for (const auto& tool : preview_disk_tools()) {
      if (!have_tool(tool)) {
        m.why = "needs the tool " + tool;
        return m;
      }
    }
    auto d = std::make_unique<PreviewDisk>();
    const std::string script = std::string(KD_SOURCE_DIR) + "/engine/src/preview/testdata/make_preview_disk.py";
    auto r = run_command(python_command() + " " + shell_quote(script) + " " + shell_quote(d->dir.path().string()), 240);
    if (r.exit_code != 0) {
      m.why = "fixture script failed: " + r.output;
      m.failed = true;
      return m;
    }
    d->image = d->dir / "disk.img";
    std::ifstream in(d->dir / "manifest.tsv");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      std::string cell;
      while (std::getline(ss, cell, '\t')) f.push_back(cell);
      if (f.size() < 5) continue;
      PreviewDiskFile row;
      row.volume = f[0];
      if (f[1] != "-") row.record = std::stoull(f[1]);
      row.name = f[2];
      row.size = std::stoull(f[3]);
      row.sha256 = f[4];
      row.note = f.size() > 5 ? f[5] : "";
      std::string file = row.name;
      for (char& c : file) c = (c == '\\' || c == ':') ? '_' : c;
      row.contents = d->dir / "files" / file;
      d->files.push_back(std::move(row));
    }
    m.disk = std::move(d);
    return m;
  }();
  if (why_not) *why_not = made.why;
  if (failed) *failed = made.failed;
  return made.disk.get();
}

}  // namespace kd::testing

// Skips without root or a tool; fails when the disk cannot be made.
#define KD_REQUIRE_PREVIEW_DISK(var)                                                        \
  std::string var##_why;                                                                    \
  bool var##_failed = false;                                                                \
  const ::kd::testing::PreviewDisk* var = ::kd::testing::preview_disk(&var##_why, &var##_failed); \
  if (!var && var##_failed) FAIL() << var##_why;                                            \
  if (!var) GTEST_SKIP() << var##_why
