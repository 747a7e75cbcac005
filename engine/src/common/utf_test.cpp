/*
 * Checks the UTF-8 and UTF-16 conversions against expected bytes written out by hand, covering
 * repair and validation of whole strings, single characters, and UTF-16 input.
 */
#include "common/utf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kd {
namespace {

TEST(Utf8, InvalidSequencesAreReplacedOneBadByteAtATime) {
  struct Case {
    std::string in;
    std::string sanitized;
    bool valid;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Decoding resumes at the byte after a bad one, so E2 82 before x gives two U+FFFD and keeps the
  // x.
  const std::vector<Case> cases = {
      {"plain", "plain", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},             // U+1F600
      {fffd, fffd, true},                                           // a real U+FFFD stays
      {"\xC0\xAF", fffd + fffd, false},                             // overlong '/'
      {"\xE0\x80\xAF", fffd + fffd + fffd, false},                  // overlong, three bytes
      {"\xED\xA0\x80", fffd + fffd + fffd, false},                  // encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, false},       // past U+10FFFF
      {"ab\xE2\x82", "ab" + fffd + fffd, false},                    // cut at the end
      {"\xE2\x82x", fffd + fffd + "x", false},                      // cut mid-text
      {"\x80z", fffd + "z", false},                                 // lone continuation
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.in), c.sanitized) << ::testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  // Mostly length edges: 7FF is the last two-byte character, 800 the first of three, 10000 the
  // first of four.
  for (char32_t cp : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                      char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    append_utf8(s, cp);
    size_t len = 0;
    EXPECT_EQ(decode_utf8_at(s, 0, &len), cp);
    // For U+FFFD the length is what tells a real character (3) from a decoding error (1).
    EXPECT_EQ(len, s.size());
  }
  size_t len = 0;
  EXPECT_EQ(decode_utf8_at("\xC3", 0, &len), char32_t{0xFFFD});
  EXPECT_EQ(len, 1u);
}

TEST(Utf16, PairsJoinAndUnpairedSurrogatesAreReplaced) {
  // D83D DE00 joins as 10000 + (3D << 10) + 200 = 1F600; D800 and the final DC00 have no partner.
  const std::vector<uint16_t> units = {0x0041, 0xD83D, 0xDE00, 0xD800, 0x0042, 0xDC00};
  // The literal is split because B is a hex digit and would extend the \xBD escape.
  EXPECT_EQ(utf16_to_utf8(units), "A\xF0\x9F\x98\x80\xEF\xBF\xBD" "B\xEF\xBF\xBD");
  const std::vector<uint8_t> bytes = {0x41, 0x00, 0xE9, 0x00, 0x7A};  // odd last byte ignored
  EXPECT_EQ(utf16le_bytes_to_utf8(bytes), "A\xC3\xA9");
}

}  // namespace
}  // namespace kd
