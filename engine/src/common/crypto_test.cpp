/*
 * Checks base64 encoding and strict decoding against fixed pairs, with each plain text taken there
 * and back.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kd {
namespace {

TEST(Base64, StandardVectorsRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_encode(plain), text);
    std::vector<uint8_t> back;
    ASSERT_TRUE(base64_decode(text, back)) << text;
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);
  }
  std::vector<uint8_t> out;
  // In order: a missing pad, too much padding, data after a pad, and a character outside the
  // alphabet.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A=="}) EXPECT_FALSE(base64_decode(bad, out)) << bad;
}

}  // namespace
}  // namespace kd
