// The reader's wording of JSON faults with their place: "{fault} at line {n}
// column {n}", as audit checks and manifest reads report them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd::forensics {

// The short fault for a message of the JSON library ("trailing
// characters", "EOF while parsing a value", "expected value", ...).
std::string reader_fault(std::string_view library_message);

// "{fault} at line {line} column {column}".
std::string fault_at(std::string_view fault, size_t line, size_t column);

// fault placed at the end of the text's last value (its last character
// that is not JSON white space).
std::string at_end_of(std::string_view fault, std::string_view text);

// A failure reason of json_parse_strict placed in the text: a library parse
// error keeps its own line and column; other reasons (a duplicate key, too
// deep nesting) are placed at the end of the text.
std::string positioned_fault(std::string_view reason, std::string_view text);

}  // namespace kd::forensics
