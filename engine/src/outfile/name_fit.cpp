/*
 * Builds file names within a byte limit and gives up the least important part first. fit_name
 * joins three parts as they are when they fit, then tries to shorten only the stem, and as a last
 * resort cuts the joined stem and extension. Each cut goes through utf8_prefix, while
 * numbered_name and split_extension only decide where the extension begins.
 */
#include "outfile/name_fit.h"

namespace kd::outfile {

std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s is longer than max_bytes here, so s[cut] is in range. It is the first byte dropped: if it
  // continues a character, that character began earlier and has to go too.
  size_t cut = max_bytes;
  // Step back over continuation bytes (10xxxxxx) so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string fit_name(std::string_view stem, std::string_view middle, std::string_view ext) {
  if (stem.size() + middle.size() + ext.size() <= kMaxNameBytes) {
    std::string out;
    out.reserve(stem.size() + middle.size() + ext.size());
    out.append(stem).append(middle).append(ext);
    return out;
  }
  // Strictly less leaves the stem at least one byte. A first character wider than the room still
  // gives an empty cut, which falls through to the last resort.
  if (middle.size() + ext.size() < kMaxNameBytes) {
    const std::string_view cut = utf8_prefix(stem, kMaxNameBytes - middle.size() - ext.size());
    if (!cut.empty()) {
      std::string out(cut);
      out.append(middle).append(ext);
      return out;
    }
  }
  // The extension is too long to be kept: cut the whole name instead.
  std::string whole(stem);
  whole.append(ext);
  // A middle of 255 bytes or more leaves no room for the name and is itself cut below.
  const size_t room = middle.size() < kMaxNameBytes ? kMaxNameBytes - middle.size() : 0;
  std::string out(utf8_prefix(whole, room));
  out.append(utf8_prefix(middle, kMaxNameBytes - out.size()));
  return out;
}

std::string numbered_name(std::string_view name, uint64_t n) {
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  return fit_name(stem, " (" + std::to_string(n) + ")", ext);
}

void split_extension(std::string_view name, std::string_view& stem, std::string_view& ext) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    stem = name;
    ext = {};
    return;
  }
  stem = name.substr(0, dot);
  ext = name.substr(dot);
}

}  // namespace kd::outfile
