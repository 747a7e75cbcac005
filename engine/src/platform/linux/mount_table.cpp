/*
 * Turns mountinfo text into entries and tells whether a mount point covers a path. Lines are cut
 * into fields before escapes are decoded, so a space written as \040 stays inside its field. A
 * line that fails a check is dropped alone and the rest are still read. Entries keep the table's
 * order, by which a caller can tell the later of two mounts on one mount point.
 */
#include "platform/linux/mount_table.h"

#include <charconv>

namespace kd::platform::linux_storage {
namespace {

// The table writes space, tab, newline and backslash as \040 \011 \012 \134.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        // \040 gives 0*64 + 4*8 + 0 = 32, a space. A first digit of at most 3 keeps the value
        // within one byte.
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Empty pieces are kept: "a,,b" gives three parts and empty text gives one. The parts are views
// into s, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool parse_device_number(std::string_view text, DeviceNumber& out) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto a = text.substr(0, colon), b = text.substr(colon + 1);
  if (a.empty() || b.empty()) return false;
  // On a false return out may already hold a new major number. The end pointers are compared
  // because from_chars stops quietly at the first non-digit, as in "17x".
  auto r1 = std::from_chars(a.data(), a.data() + a.size(), out.major);
  auto r2 = std::from_chars(b.data(), b.data() + b.size(), out.minor);
  return r1.ec == std::errc() && r1.ptr == a.data() + a.size() && r2.ec == std::errc() &&
         r2.ptr == b.data() + b.size();
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> f;
    for (auto part : split(line, ' ')) {
      if (!part.empty()) f.push_back(part);
    }
    // id parent maj:min root mount-point options [optional...] - type source super-options
    size_t dash = 0;
    // Six fields come first, then any number of optional ones; "shared:9 master:2" puts the dash
    // at index 8.
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 2 >= f.size()) continue;
    MountEntry e;
    if (!parse_device_number(f[2], e.dev)) continue;
    e.root = unescape(f[3]);
    e.mount_point = unescape(f[4]);
    e.fs_type = unescape(f[dash + 1]);
    e.source = unescape(f[dash + 2]);
    for (auto o : split(f[5], ',')) e.options.emplace_back(o);
    if (dash + 3 < f.size()) {
      for (auto o : split(f[dash + 3], ',')) e.options.emplace_back(o);
    }
    if (e.mount_point.empty() || e.mount_point[0] != '/') continue;
    out.push_back(std::move(e));
  }
  return out;
}

bool mount_point_covers(std::string_view mp, std::string_view path) {
  if (mp == "/") return !path.empty() && path[0] == '/';
  while (mp.size() > 1 && mp.back() == '/') mp.remove_suffix(1);
  // A matching prefix is not enough: "/mnt/a" begins "/mnt/ab", but the next character is 'b', not
  // a slash.
  if (path.substr(0, mp.size()) != mp) return false;
  return path.size() == mp.size() || path[mp.size()] == '/';
}

}  // namespace kd::platform::linux_storage
