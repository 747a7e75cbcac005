// Disk images made by the real tools, once per test process, for the
// partition-table and lost-volume tests:
// - mbr: primary NTFS and FAT32, an extended partition with logical FAT16,
//   FAT12 and exFAT (sfdisk, mkfs.fat --offset, mkntfs and mkfs.exfat on
//   part files copied in place); the FAT32 volume starts right after NTFS.
// - gpt: named entries (sgdisk): FAT16 "EFI system", NTFS "Données", NTFS
//   with 4,096-byte sectors "Big sectors" right after it, exFAT "After NTFS"
//   right after that, and an empty Linux entry without a name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kd::testing {

struct DiskImages {
  std::filesystem::path mbr;
  std::filesystem::path gpt;
  std::string error;  // why they could not be made; empty when made
};

// The tools the images need.
const std::vector<std::string>& disk_image_tools();
const DiskImages& disk_images();

// Sets the process-wide read-rate limit for a test and restores it after.
class ScopedSpeedLimit {
 public:
  explicit ScopedSpeedLimit(uint64_t mib_per_sec);
  ~ScopedSpeedLimit();
  ScopedSpeedLimit(const ScopedSpeedLimit&) = delete;
  ScopedSpeedLimit& operator=(const ScopedSpeedLimit&) = delete;

 private:
  uint64_t old_;
};

}  // namespace kd::testing

// Skips unless the image tools are present.
#define KD_REQUIRE_DISK_IMAGES()                                          \
  do {                                                                    \
    for (const auto& t : ::kd::testing::disk_image_tools()) KD_REQUIRE_TOOL(t); \
    ASSERT_EQ(::kd::testing::disk_images().error, "");                    \
  } while (0)
