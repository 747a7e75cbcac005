/*
 * Builds one MBR and one GPT image with command-line tools and shares them within the process.
 * disk_images runs the commands on its first call and keeps the result; a failed step leaves its
 * message in error, so check that before using the paths. ScopedSpeedLimit stands apart: it swaps
 * the scan speed limit for its own lifetime.
 */
#include "testing/disk_images.h"

#include "device/device_reader.h"
#include "testing/test_support.h"

namespace kd::testing {

const std::vector<std::string>& disk_image_tools() {
  static const std::vector<std::string> t = {"sfdisk", "sgdisk", "mkfs.fat", "mkntfs", "mkfs.exfat"};
  return t;
}

namespace {

std::string run_all(const std::vector<std::string>& steps) {
  for (const auto& s : steps) {
    // Stops at the first failure, since later steps build on the files of earlier ones.
    auto r = run_command(s, 60);
    if (r.exit_code != 0) return "`" + s + "` failed: " + r.output;
  }
  return {};
}

}  // namespace

const DiskImages& disk_images() {
  // dir is constructed before images and so destroyed after it; both last until the process exits.
  static TempDir dir;
  static const DiskImages images = [] {
    DiskImages d;
    d.mbr = dir / "mbr.img";
    d.gpt = dir / "gpt.img";
    const std::string m = shell_quote(d.mbr.string()), g = shell_quote(d.gpt.string());
    const std::string part = shell_quote((dir / "p.part").string());
    // Offsets and seeks count 512-byte sectors and must match the partition tables: in the MBR
    // image NTFS starts at 2048 and takes 20480 sectors (10 MiB), so FAT32 begins at 22528. The
    // size given to mkfs.fat counts 1024-byte blocks instead, hence 10240. conv=notrunc stops dd
    // from cutting the image off after the copied part, and p.part is removed each time so that no
    // bytes of the previous file system remain.
    d.error = run_all({
        "truncate -s 64M " + m,
        "printf '%s\\n' 'label: dos' 'start=2048,size=20480,type=7' 'start=22528,size=20480,type=c' "
        "'start=43008,size=86016,type=f' 'start=45056,size=8192,type=6' 'start=55296,size=8192,type=1' "
        "'start=65536,size=20480,type=7' | sfdisk -q " + m,
        "mkfs.fat -F 32 -i 32323232 -n FATTHIRTY2 --offset 22528 " + m + " 10240",
        "mkfs.fat -F 16 -s 1 -i 16161616 --offset 45056 " + m + " 4096",
        "mkfs.fat -F 12 -i 12121212 --offset 55296 " + m + " 4096",
        "rm -f " + part + " && truncate -s 10M " + part + " && mkntfs -q -F -Q " + part +
            " && dd if=" + part + " of=" + m + " bs=512 seek=2048 conv=notrunc status=none",
        "rm -f " + part + " && truncate -s 10M " + part + " && mkfs.exfat " + part +
            " && dd if=" + part + " of=" + m + " bs=512 seek=65536 conv=notrunc status=none",
        "truncate -s 64M " + g,
        "sgdisk -o -n 1:2048:+8M -t 1:ef00 -c '1:EFI system' -n 2:0:+16M -t 2:0700 -c '2:Données' "
        "-n 3:0:+16M -t 3:0700 -c '3:Big sectors' -n 4:0:+8M -t 4:0700 -c '4:After NTFS' "
        "-n 5:0:+4M -t 5:8300 " + g,
        "mkfs.fat -F 16 -s 1 --offset 2048 " + g + " 8192",
        "rm -f " + part + " && truncate -s 16M " + part + " && mkntfs -q -F -Q " + part +
            " && dd if=" + part + " of=" + g + " bs=512 seek=18432 conv=notrunc status=none",
        "rm -f " + part + " && truncate -s 16M " + part + " && mkntfs -q -F -Q -s 4096 " + part +
            " && dd if=" + part + " of=" + g + " bs=512 seek=51200 conv=notrunc status=none",
        "rm -f " + part + " && truncate -s 8M " + part + " && mkfs.exfat " + part +
            " && dd if=" + part + " of=" + g + " bs=512 seek=83968 conv=notrunc status=none",
        "rm -f " + part,
    });
    return d;
  }();
  return images;
}

ScopedSpeedLimit::ScopedSpeedLimit(uint64_t mib_per_sec) : old_(scan_speed_limit()) {
  set_scan_speed_limit(scan_speed_limit_from_mb(mib_per_sec));
}

ScopedSpeedLimit::~ScopedSpeedLimit() { set_scan_speed_limit(old_); }

}  // namespace kd::testing
