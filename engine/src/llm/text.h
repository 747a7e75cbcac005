// Text rules of the assisted analysis: Unicode white space, lengths counted in
// characters (Unicode scalar values) and cuts that keep the first characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::llm {

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Decodes the UTF-8 character at s[i]; sets *len to its byte length.
// An invalid byte decodes as U+FFFD of length 1.
char32_t decode_utf8_at(std::string_view s, size_t i, size_t* len);
void append_utf8(std::string& out, char32_t c);
std::u32string to_code_points(std::string_view s);

// Removes Unicode white space from both ends.
std::string_view trim_unicode(std::string_view s);
bool contains_unicode_space(std::string_view s);
size_t char_count(std::string_view s);
// The first n characters of s (all of s when it is shorter).
std::string_view first_chars(std::string_view s, size_t n);

}  // namespace kd::llm
