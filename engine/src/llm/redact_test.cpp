#include "llm/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace kd::llm {
namespace {

struct Case {
  std::string in;
  std::string out;
  uint32_t emails = 0, cards = 0, ibans = 0, tax_codes = 0, phones = 0;
};

void check(const Case& c, const RedactedText& r) {
  EXPECT_EQ(r.text, c.out) << "input: " << c.in;
  EXPECT_EQ(r.emails, c.emails) << c.in;
  EXPECT_EQ(r.cards, c.cards) << c.in;
  EXPECT_EQ(r.ibans, c.ibans) << c.in;
  EXPECT_EQ(r.tax_codes, c.tax_codes) << c.in;
  EXPECT_EQ(r.phones, c.phones) << c.in;
}

TEST(Redact, TelephoneAndCardNumbers) {
  const Case cases[] = {
      {"", ""},
      {" \t\n ", " \t\n "},
      {"call +39 055 123 4567.", "call [PHONE].", 0, 0, 0, 0, 1},
      {"(+39) 055 1234567 office", "([PHONE] office", 0, 0, 0, 0, 1},
      {"+1234567", "+1234567"},                                // 7 digits
      {"+12345678", "[PHONE]", 0, 0, 0, 0, 1},                // 8 digits
      {"+123456789012345", "[PHONE]", 0, 0, 0, 0, 1},         // 15 digits
      {"+4111 1111 1111 1111", "+[CARD]", 0, 1},              // 16 digits: a card, not a phone
      {"055 1234567", "055 1234567"},                          // no plus sign
      {"+39 055 1234567 - ", "[PHONE] - ", 0, 0, 0, 0, 1},    // separators after the number stay
      {"4111111111111111", "[CARD]", 0, 1},
      {"4111 1111 1111 1111", "[CARD]", 0, 1},
      {"4111-1111-1111-1111", "[CARD]", 0, 1},
      {"card 4111111111111112 x", "card 4111111111111112 x"},  // Luhn fails
      {"4111  1111 1111 1111", "4111  1111 1111 1111"},        // two blanks: no candidate reaches 13 digits
      {"1000000000000008", "1000000000000008"},                // leading 1 without separators
      {"1000 0000 0000 0008", "[CARD]", 0, 1},                 // four groups of four
      {"378282246310005", "[CARD]", 0, 1},
      {"3782 822463 10005", "3782 822463 10005"},              // groups of 4, 6 and 5
      {"41111111111111110000", "41111111111111110000"},        // 20 digits
      {"4123456789012345677-5", "[CARD]-5", 0, 1},             // judged on its 19 digits
      {"pay 4111111111111111 and 4532015112830366.", "pay [CARD] and [CARD].", 0, 2},
      {"\u00e9\u4e2d4111111111111111\U0001F600", "\u00e9\u4e2d[CARD]\U0001F600", 0, 1},
  };
  for (const auto& c : cases) check(c, redact_text(c.in));
}

TEST(Redact, EmailIbanAndTaxCode) {
  const Case cases[] = {
      {"mail <mario.rossi@example.com>, thanks", "mail <[EMAIL]>, thanks", 1},
      {"a_b%c+d-e.f@sub.example.org", "[EMAIL]", 1},
      {"root@localhost", "root@localhost"},            // no full stop in the domain
      {"a@.example.com", "a@.example.com"},
      {"a@example.com.", "[EMAIL].", 1},              // the full stop is closing punctuation
      {"a!b@example.com", "a!b@example.com"},          // ! is not a local-part character
      {"a@b@example.com", "a@b@example.com"},
      {"@example.com", "@example.com"},
      {"IBAN DE89370400440532013000 ok", "IBAN [IBAN] ok", 0, 0, 1},
      {"(GB82WEST12345698765432)", "([IBAN])", 0, 0, 1},
      {"de89370400440532013000", "de89370400440532013000"},
      {"DE89 3704 0044 0532 0130 00", "DE89 3704 0044 0532 0130 00"},
      {"DE89370400440532013001", "DE89370400440532013001"},  // check fails
      {"RSSMRA85T10A562S", "[TAX_CODE]", 0, 0, 0, 1},
      {"cf: \"RSSMRA85T10A562S\";", "cf: \"[TAX_CODE]\";", 0, 0, 0, 1},
      {"rssmra85t10a562s", "rssmra85t10a562s"},
      {"x\u00a0a@b.co\u3000y", "x\u00a0[EMAIL]\u3000y", 1},  // Unicode white space separates words
      {"a@b.co  c@d.co", "[EMAIL]  [EMAIL]", 2},
      // Digits inside a word are handled first, and the word then no longer matches.
      {"u4111111111111111@example.com", "u[CARD]@example.com", 0, 1},
      {"+391234567890@example.com", "[PHONE]@example.com", 0, 0, 0, 0, 1},
  };
  for (const auto& c : cases) check(c, redact_text(c.in));
}

TEST(Redact, CutAfterRedactionKeepsNoPartOfAnIdentifier) {
  // An address across the cut: redacting first leaves no part of it.
  const std::string pad(10, 'x');
  const std::string text = pad + " mario.rossi@example.com tail";
  const RedactedText whole = redact_then_cut(text, 1000);
  EXPECT_EQ(whole.text, pad + " [EMAIL] tail");
  EXPECT_EQ(whole.emails, 1u);
  // The cut falls inside the token: the token goes whole and is not counted.
  const RedactedText cut = redact_then_cut(text, pad.size() + 4);
  EXPECT_EQ(cut.text, pad + " ");
  EXPECT_EQ(cut.total(), 0u);
  // The cut right after the token keeps and counts it.
  const RedactedText after = redact_then_cut(text, pad.size() + 8);
  EXPECT_EQ(after.text, pad + " [EMAIL]");
  EXPECT_EQ(after.emails, 1u);
  // A card number split by the cut survives neither half.
  const RedactedText card = redact_then_cut("n 4111111111111111", 5);
  EXPECT_EQ(card.text, "n ");
  // Characters, not bytes: a character outside the BMP counts as one.
  EXPECT_EQ(redact_then_cut("\U0001F600\U0001F600abc", 3).text, "\U0001F600\U0001F600a");
}

}  // namespace
}  // namespace kd::llm
