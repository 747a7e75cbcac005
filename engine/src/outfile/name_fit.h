// Fitting file names into the 255-byte limit of common file systems without
// splitting a UTF-8 character, keeping the extension where it can be kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kd::outfile {

inline constexpr size_t kMaxNameBytes = 255;

// The longest prefix of s of at most max_bytes bytes that ends on a UTF-8
// character boundary.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);

// stem + middle + ext when that fits kMaxNameBytes; otherwise the stem is cut
// (on a character boundary) so that middle and ext still fit.  When even a
// one-byte stem leaves no room, the whole of stem + ext is cut and middle is
// put at the end, so the result always fits and still carries middle.
std::string fit_name(std::string_view stem, std::string_view middle, std::string_view ext);

// The n-th name of a series (n >= 2): "{stem} ({n}){ext}", the stem and
// extension split at the last "." (none when the name holds no dot), fitted.
std::string numbered_name(std::string_view name, uint64_t n);

// Splits a name for fitting: ext is the last "." and what follows it, when
// that dot is not the first character; otherwise ext is empty.
void split_extension(std::string_view name, std::string_view& stem, std::string_view& ext);

}  // namespace kd::outfile
