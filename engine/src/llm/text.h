// Text rules of the assisted analysis: Unicode white space, lengths counted in
// characters (Unicode scalar values) and cuts that keep the first characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf.h"

namespace kd::llm {

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

std::u32string to_code_points(std::string_view s);

// Removes Unicode white space from both ends.
std::string_view trim_unicode(std::string_view s);
bool contains_unicode_space(std::string_view s);
size_t char_count(std::string_view s);
// The first n characters of s (all of s when it is shorter).
std::string_view first_chars(std::string_view s, size_t n);

}  // namespace kd::llm
