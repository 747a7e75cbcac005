// A volume for recovery tests through the bridge: an exFAT image made by
// the exFAT fixture script, or an image made by the given shell commands
// ($IMG names it), attached as a loop device (detached, and unmounted,
// when it goes).
#pragma once

#include <filesystem>
#include <string>

#include "testing/scan_test_support.h"
#include "testing/test_support.h"

namespace kd::testing {

struct LoopVolume {
  TempDir dir;
  std::filesystem::path image, manifest, mount;
  std::string device;
  bool mounted = false;
  std::string error;

  explicit LoopVolume(const std::string& make_image = "") {
    image = dir / "v.img";
    manifest = dir / "v.tsv";
    const std::string script =
        make_image.empty()
            ? (source_dir() / "engine/src/exfat/testdata/make_exfat_fixture.sh").string() + " " +
                  shell_quote(image.string()) + " " + shell_quote(manifest.string())
            : "IMG=" + shell_quote(image.string()) + " MTOOLS_SKIP_CHECK=1 bash -c " + shell_quote("set -e; " + make_image);
    auto r = run_command(script, 120);
    if (r.exit_code != 0) {
      error = r.output;
      return;
    }
    auto l = run_command("losetup -f --show " + shell_quote(image.string()), 20);
    if (l.exit_code != 0) {
      error = l.output;
      return;
    }
    device = l.output.substr(0, l.output.find('\n'));
  }
  bool mount_it() {
    mount = dir / "mnt";
    std::filesystem::create_directories(mount);
    mounted = run_command("mount.exfat-fuse " + shell_quote(device) + " " + shell_quote(mount.string()), 30).exit_code == 0;
    return mounted;
  }
  ~LoopVolume() {
    if (mounted) run_command("umount " + shell_quote(mount.string()), 20);
    if (!device.empty()) run_command("losetup -d " + shell_quote(device), 20);
  }
};

}  // namespace kd::testing
