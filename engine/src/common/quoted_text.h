// A text in quoted form, for error messages that name a file or a stream.
#pragma once

#include <string>
#include <string_view>

namespace kd {

// Between double quotes, with \" \\ \t \r \n and \u{hex} for other control
// characters; bytes that are not UTF-8 become U+FFFD first.
std::string quoted_text(std::string_view s);

}  // namespace kd
