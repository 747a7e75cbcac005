/*
 * Builds LZNT1 units byte by byte and checks the output or the error of lznt1_decompress. Helpers
 * put the right header before given data, while units with a bad signature or a cut chunk are
 * written out raw. A table covers the single rules, and a second test follows the displacement
 * width across a chunk boundary.
 */
#include "lznt1/lznt1.h"

#include <gtest/gtest.h>

#include <string>

namespace kd {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// Header of a chunk with `data_len` data bytes.
std::vector<uint8_t> header(size_t data_len, bool compressed) {
  // The size field is the whole chunk less 3, and the header takes 2 bytes, hence data_len - 1.
  // Six compressed bytes give 0xB005, stored as 05 B0. data_len must be 1 to 4096; with 0 the
  // subtraction wraps and sets every header bit.
  const uint16_t h = static_cast<uint16_t>((data_len - 1) | 0x3000 | (compressed ? 0x8000 : 0));
  return {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
}

std::vector<uint8_t> chunk(const std::vector<uint8_t>& data, bool compressed) {
  auto out = header(data.size(), compressed);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The first argument is taken by value, so calls can be nested and the caller's vector stays
// unchanged.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* what;
  std::vector<uint8_t> input;
  uint64_t expected;
  std::vector<uint8_t> output;  // when ok
  // When set, the call must fail with this error and output is ignored.
  std::optional<Lznt1Error> error;
};

TEST(Lznt1, DecodesAndRefuses) {
  // Flag byte 0x08 has only bit 3 set: three literals, then token 0x2003, which copies 6 bytes
  // from 3 back. The chunk decodes to 9 bytes.
  const std::vector<uint8_t> abc_copy = chunk(bytes({0x08, 'a', 'b', 'c', 0x03, 0x20}), true);
  const std::vector<uint8_t> full_stored = chunk(std::vector<uint8_t>(4096, 0x41), false);
  // Some inputs rest on exact counts. Header 0x3000 covers one data byte, so the 'y' after it is a
  // lone byte, too short for another header. Header 0xB005 announces six data bytes where three
  // follow. In the too-far case, token 0x1000 asks for 2 back after a single byte.
  std::vector<Case> cases = {
      {"expected 0 ignores a bad header", bytes({0x12, 0x00, 0xFF}), 0, {}, {}},
      {"empty input gives zeros", {}, 5, bytes({0, 0, 0, 0, 0}), {}},
      {"one byte gives zeros", bytes({0x30}), 3, bytes({0, 0, 0}), {}},
      {"overlapping back-reference repeats", abc_copy, 9, text("abcabcabc"), {}},
      {"stored chunk of one byte", bytes({0x00, 0x30, 'z', 'y'}), 2, bytes({'z', 0}), {}},
      {"full stored chunk, then a compressed one", concat(full_stored, abc_copy), 4100,
       concat(std::vector<uint8_t>(4096, 0x41), text("abca")), {}},
      {"output cut at the expected length", concat(abc_copy, abc_copy), 12, text("abcabcabcabc"), {}},
      {"zero header ends the data", concat(concat(abc_copy, bytes({0, 0})), abc_copy), 11,
       concat(text("abcabcabc"), bytes({0, 0})), {}},
      {"input ends inside a chunk after an item", bytes({0x05, 0xB0, 0x00, 'h', 'i'}), 4,
       bytes({'h', 'i', 0, 0}), {}},
      {"bad signature", bytes({0x05, 0x20, 0x00, 'a'}), 4, {}, Lznt1Error::BadChunkSignature},
      {"back-reference first", chunk(bytes({0x01, 0x00, 0x00}), true), 4, {}, Lznt1Error::BadDisplacement},
      {"back-reference too far", chunk(bytes({0x02, 'a', 0x00, 0x10}), true), 8, {},
       Lznt1Error::BadDisplacement},
      {"token cut by the chunk end", chunk(bytes({0x02, 'a', 0x00}), true), 8, {}, Lznt1Error::Truncated},
      {"expected length beyond the bound", {}, kLznt1MaxOutput + 1, {}, Lznt1Error::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = lznt1_decompress(c.input, c.expected);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      // The streamed message is evaluated only when the assertion fails, which is when r does hold
      // an error.
      ASSERT_TRUE(r.has_value()) << lznt1_error_name(r.error());
      EXPECT_EQ(*r, c.output);
    }
  }
}

// A back-reference after 17 bytes of a chunk has a 5-bit displacement field;
// the width starts again at 4 bits in the next chunk, which continues the
// output right after the first chunk's bytes.
TEST(Lznt1, DisplacementWidthFollowsChunkPosition) {
  // Each 0x00 flag byte announces eight literals, so two groups give 16 bytes and the 'G' below
  // makes 17, the first position with a 5-bit field.
  std::vector<uint8_t> data = {0x00};
  for (char c : std::string("01234567")) data.push_back(static_cast<uint8_t>(c));
  data.push_back(0x00);
  for (char c : std::string("89ABCDEF")) data.push_back(static_cast<uint8_t>(c));
  // Third group: literal 'G', then a token copying 4 bytes from 17 back
  // (displacement field 16 in the top 5 bits, length field 1).
  const uint16_t token = static_cast<uint16_t>((16u << 11) | 1u);
  // Flag 0x02 marks a literal and then a token, whose low byte comes first.
  for (int b : {0x02, int{'G'}, token & 0xFF, token >> 8}) data.push_back(static_cast<uint8_t>(b));
  // In the second chunk token 0x2000 means 3 back and 3 long. Read with 5 bits its field would be
  // 4, pointing before the chunk, so a width carried over would fail.
  const auto unit = concat(chunk(data, true), chunk(bytes({0x08, 'x', 'y', 'z', 0x00, 0x20}), true));
  // The chunks give 17 + 4 and 3 + 3 bytes, 27 in all, which leaves three zeros.
  auto r = lznt1_decompress(unit, 30);
  ASSERT_TRUE(r.has_value()) << lznt1_error_name(r.error());
  EXPECT_EQ(std::string(r->begin(), r->begin() + 27), "0123456789ABCDEFG0123xyzxyz");
  EXPECT_EQ(std::vector<uint8_t>(r->begin() + 27, r->end()), bytes({0, 0, 0}));
}

}  // namespace
}  // namespace kd
