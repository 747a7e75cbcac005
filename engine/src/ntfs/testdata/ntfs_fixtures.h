// The NTFS images of make_ntfs_fixtures.py, made once per test process (a few
// seconds) in a temporary folder removed at exit, plus small helpers that ask
// the sleuthkit oracles about them.  Usable by every area's tests.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace kd::testing {

struct NtfsFixtures {
  std::filesystem::path dir;
  std::filesystem::path base, usa_broken, mirror_zeroed, mft_zeroed, list_truncated;
};

// The images, or nullptr with the reason (not root, a tool missing, the
// script failed).  Made once per build tree (the first test process to ask
// runs the script; the others share its folder, which no test writes to).
inline const NtfsFixtures* ntfs_fixtures(std::string* why_not = nullptr) {
  struct Made {
    std::unique_ptr<NtfsFixtures> fx;
    std::string why;
  };
  static Made made = [] {
    Made m;
    if (!is_root()) {
      m.why = "needs root (ntfs-3g FUSE mount)";
      return m;
    }
    for (const char* tool : {"mkntfs", "ntfs-3g", "setfattr", "python3", "fls", "icat"}) {
      if (!have_tool(tool)) {
        m.why = std::string("needs the tool ") + tool;
        return m;
      }
    }
    const std::string script = std::string(KD_SOURCE_DIR) + "/engine/src/ntfs/testdata/make_ntfs_fixtures.py";
    auto dir = shared_fixture_dir(
        "ntfs", sha256_file_hex(script),
        [&](const std::filesystem::path& out, std::string* why) {
          auto r = run_command(python_command() + " " + shell_quote(script) + " " + shell_quote(out.string()), 180);
          if (r.exit_code != 0) *why = "fixture script failed: " + r.output;
          return r.exit_code == 0;
        },
        &m.why);
    if (!dir) return m;
    auto fx = std::make_unique<NtfsFixtures>();
    fx->dir = *dir;
    fx->base = fx->dir / "base.img";
    fx->usa_broken = fx->dir / "usa_broken.img";
    fx->mirror_zeroed = fx->dir / "mirror_zeroed.img";
    fx->mft_zeroed = fx->dir / "mft_zeroed.img";
    fx->list_truncated = fx->dir / "list_truncated.img";
    m.fx = std::move(fx);
    return m;
  }();
  if (why_not) *why_not = made.why;
  return made.fx.get();
}

#define KD_REQUIRE_NTFS_FIXTURES(var)                                   \
  std::string var##_why;                                                \
  const ::kd::testing::NtfsFixtures* var = ::kd::testing::ntfs_fixtures(&var##_why); \
  if (!var) GTEST_SKIP() << var##_why

// One line of `fls -r -p` output.
struct FlsEntry {
  std::string address;  // "69-128-2" (record-type-id) or "16"
  uint64_t record = 0;
  bool deleted = false;
  bool is_dir = false;
  bool reallocated = false;
  std::string path;     // "Users/Ann/notes.txt"
};

// fls -r -p [-d] of an image, parsed.
inline std::vector<FlsEntry> fls_entries(const std::filesystem::path& image, bool deleted_only) {
  auto r = run_command(std::string("fls -r -p ") + (deleted_only ? "-d " : "") + shell_quote(image.string()), 60);
  std::vector<FlsEntry> out;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    const auto colon = line.rfind(':', tab);
    if (tab == std::string::npos || colon == std::string::npos) continue;
    FlsEntry e;
    e.path = line.substr(tab + 1);
    const std::string head = line.substr(0, colon);
    e.deleted = head.find(" * ") != std::string::npos;
    e.is_dir = head.size() > 2 && head[2] == 'd';
    e.reallocated = line.find("(realloc)") != std::string::npos;
    const auto sp = head.rfind(' ');
    e.address = head.substr(sp + 1);
    e.record = std::stoull(e.address);
    if (e.reallocated) {
      const auto rp = e.path.find(" (realloc)");
      if (rp != std::string::npos) e.path.erase(rp);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The bytes icat gives for an address ("69", "89-128-4"); std::nullopt on failure.
inline std::optional<std::vector<uint8_t>> icat_bytes(const std::filesystem::path& image, const std::string& address,
                                                      const std::filesystem::path& scratch) {
  const auto out = scratch / ("icat-" + address);
  auto r = run_command("icat " + shell_quote(image.string()) + " " + shell_quote(address) + " > " +
                           shell_quote(out.string()) + " 2>/dev/null", 60);
  if (r.exit_code != 0) return std::nullopt;
  auto bytes = read_file(out);
  std::error_code ec;
  std::filesystem::remove(out, ec);
  return bytes;
}

}  // namespace kd::testing
