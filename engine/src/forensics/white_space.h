// White space as Unicode defines it (the White_Space property), for
// trimming case fields and splitting audit details into tokens.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kd::forensics {

bool is_white_space(uint32_t code_point);
// The text without white space at either end.
std::string_view trim_white_space(std::string_view s);
// The pieces between runs of white space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace kd::forensics
