/*
 * Replaces personal identifiers in two passes and counts them. pass_numbers scans code points for
 * telephone and card numbers; pass_words splits that result at white space and tests each word as
 * an e-mail address, IBAN or tax code. Both return the new text with its tokens in text order, and
 * the byte offsets must stay in step with the text. redact_then_cut uses them to avoid splitting a
 * token, and finish counts the tokens that remain.
 */
#include "llm/redact.h"

#include <vector>

#include "llm/text.h"

namespace kd::llm {
namespace {

// Each kind has its own counter in finish; a new kind needs a case there or it goes uncounted.
enum class Kind : uint8_t { Email, Card, Iban, TaxCode, Phone };

// Lists of tokens are kept in rising offset order without overlaps; the loops that walk them once
// rely on it.
struct Token {
  size_t offset;  // in bytes of the text it sits in
  size_t length;
  Kind kind;
};

constexpr std::string_view kPhone = "[PHONE]";
constexpr std::string_view kCard = "[CARD]";
constexpr std::string_view kEmail = "[EMAIL]";
constexpr std::string_view kIban = "[IBAN]";
constexpr std::string_view kTaxCode = "[TAX_CODE]";

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_phone_sep(char32_t c) { return c == U' ' || c == U'(' || c == U')' || c == U'-' || c == U'.'; }
bool is_card_sep(char32_t c) { return c == U' ' || c == U'-'; }

// Going from the right, doubles every second digit and wants a sum divisible by ten. For
// 4111111111111111 the doubled digits give 8 + 7 * 2 = 22 and the others 8, together 30. No digits
// at all would pass too, so the caller checks the length first.
bool luhn(const std::vector<uint8_t>& d) {
  unsigned sum = 0;
  bool dbl = false;
  for (size_t k = d.size(); k-- > 0;) {
    unsigned v = d[k];
    if (dbl) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    sum += v;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

struct Pass {
  std::string out;
  std::vector<Token> tokens;
  // The offset is taken before the append, so it points at the token's first byte.
  void token(std::string_view t, Kind k) {
    tokens.push_back({out.size(), t.size(), k});
    out += t;
  }
};

// Telephone and card numbers, over code points.
Pass pass_numbers(std::string_view text) {
  const std::u32string cp = to_code_points(text);
  const size_t n = cp.size();
  Pass p;
  p.out.reserve(text.size());
  size_t i = 0;
  while (i < n) {
    const char32_t c = cp[i];
    if (c == U'+' && i + 1 < n && is_digit(cp[i + 1])) {
      size_t digits = 0, last = i;
      // last stays on the latest digit, so separators after the number are not swallowed.
      for (size_t j = i + 1; j < n && (is_digit(cp[j]) || is_phone_sep(cp[j])); ++j) {
        if (is_digit(cp[j])) {
          ++digits;
          last = j;
        }
      }
      // On failure only the plus sign is copied, and the digits then get their chance as a card:
      // "+4111 1111 1111 1111" has 16 digits and becomes "+[CARD]".
      if (digits >= 8 && digits <= 15) {
        p.token(kPhone, Kind::Phone);
        i = last + 1;
      } else {
        p.out += '+';
        ++i;
      }
      continue;
    }
    if (!is_digit(c)) {
      append_utf8(p.out, c);
      ++i;
      continue;
    }
    // A card candidate starts here.
    std::vector<uint8_t> digits;
    std::vector<size_t> groups;
    size_t cur = 0, last = i, j = i;
    bool sep_taken = false;
    while (j < n) {
      const char32_t d = cp[j];
      if (is_digit(d)) {
        digits.push_back(static_cast<uint8_t>(d - U'0'));
        ++cur;
        last = j++;
        // Twenty digits are already too many for a card, so counting further changes nothing.
        if (digits.size() == 20) break;
      } else if (is_card_sep(d) && cur >= 1 && j + 1 < n && is_digit(cp[j + 1]) && digits.size() <= 18) {
        groups.push_back(cur);
        cur = 0;
        sep_taken = true;
        ++j;
      } else {
        break;
      }
    }
    if (cur > 0) groups.push_back(cur);
    // The lower limit also guarantees that digits[0] and digits[1] exist.
    bool card = digits.size() >= 13 && digits.size() <= 19 && luhn(digits);
    if (card) {
      // An unbroken run must begin with 4, 5, 6, 34 or 37, while a separated one must be four
      // groups of four with any first digit. So 1000000000000008 stays, but 1000 0000 0000 0008 is
      // replaced.
      if (!sep_taken) {
        const uint8_t d0 = digits[0], d1 = digits[1];
        card = d0 == 4 || d0 == 5 || d0 == 6 || (d0 == 3 && (d1 == 4 || d1 == 7));
      } else {
        card = groups.size() == 4 && groups[0] == 4 && groups[1] == 4 && groups[2] == 4 && groups[3] == 4;
      }
    }
    // After a failure only the first run of digits is copied, so a later group can start a
    // candidate of its own: in "055 4111111111111111" the card is still found.
    if (card) {
      p.token(kCard, Kind::Card);
      i = last + 1;
    } else {
      while (i < n && is_digit(cp[i])) append_utf8(p.out, cp[i++]);
    }
  }
  return p;
}

bool is_opening(char c) { return c == '"' || c == '\'' || c == '(' || c == '<' || c == '[' || c == '{'; }
bool is_closing(char c) {
  switch (c) {
    case '!': case '"': case '\'': case ')': case ',': case '.': case ':': case ';': case '>': case '?': case ']':
    case '}': return true;
    default: return false;
  }
}
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
bool is_local_char(char c) {
  return is_letter(c) || is_ascii_digit(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
}
bool is_domain_char(char c) { return is_letter(c) || is_ascii_digit(c) || c == '-' || c == '.'; }

bool is_email(std::string_view core) {
  const size_t at = core.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view local = core.substr(0, at), domain = core.substr(at + 1);
  for (char c : local) {
    if (!is_local_char(c)) return false;
  }
  // The search for a full stop comes first: it fails on an empty domain, so front() and back() are
  // not reached.
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.') return false;
  for (char c : domain) {
    if (!is_domain_char(c)) return false;
  }
  return true;
}

// Feeds the characters after the fourth, then the first four, as one long decimal number whose
// remainder by 97 must be 1. A letter counts as two digits, A as 10 and Z as 35. Taking the
// remainder at each step keeps the number small at any accepted length.
bool is_iban(std::string_view core) {
  if (core.size() < 15 || core.size() > 34) return false;
  for (char c : core) {
    if (!is_upper(c) && !is_ascii_digit(c)) return false;
  }
  if (!is_upper(core[0]) || !is_upper(core[1]) || !is_ascii_digit(core[2]) || !is_ascii_digit(core[3])) return false;
  unsigned rem = 0;
  const auto feed = [&](char c) {
    if (is_ascii_digit(c)) {
      rem = (rem * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else {
      const unsigned v = static_cast<unsigned>(c - 'A') + 10;
      rem = (rem * 10 + v / 10) % 97;
      rem = (rem * 10 + v % 10) % 97;
    }
  };
  for (char c : core.substr(4)) feed(c);
  for (char c : core.substr(0, 4)) feed(c);
  return rem == 1;
}

// Tests the shape alone: L stands for a capital letter and D for a digit.
bool is_tax_code(std::string_view core) {
  static constexpr std::string_view kPattern = "LLLLLLDDLDDLDDDL";
  if (core.size() != kPattern.size()) return false;
  for (size_t k = 0; k < core.size(); ++k) {
    if (kPattern[k] == 'L' ? !is_upper(core[k]) : !is_ascii_digit(core[k])) return false;
  }
  return true;
}

// E-mail addresses, IBANs and tax codes, word by word over the bytes of the
// first pass's text; the first pass's tokens are carried to their new place.
Pass pass_words(const Pass& in) {
  const std::string_view s = in.out;
  Pass p;
  p.out.reserve(s.size());
  size_t next_token = 0;
  const auto copy = [&](size_t a, size_t b) {
    while (next_token < in.tokens.size() && in.tokens[next_token].offset < b) {
      const Token& t = in.tokens[next_token++];
      if (t.offset < a) continue;  // inside a word that was replaced whole
      p.tokens.push_back({p.out.size() + (t.offset - a), t.length, t.kind});
    }
    p.out.append(s.substr(a, b - a));
  };
  const auto word = [&](size_t a, size_t b) {
    if (a == b) return;
    const std::string_view w = s.substr(a, b - a);
    size_t pre = 0;
    while (pre < w.size() && is_opening(w[pre])) ++pre;
    size_t end = w.size();
    while (end > pre && is_closing(w[end - 1])) --end;
    const std::string_view core = w.substr(pre, end - pre);
    std::string_view tok;
    Kind kind{};
    if (!core.empty() && is_email(core)) {
      tok = kEmail, kind = Kind::Email;
    } else if (is_iban(core)) {
      tok = kIban, kind = Kind::Iban;
    } else if (is_tax_code(core)) {
      tok = kTaxCode, kind = Kind::TaxCode;
    } else {
      copy(a, b);
      return;
    }
    copy(a, a + pre);
    p.token(tok, kind);
    copy(a + end, b);
  };
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    // Decoding is needed because a separator such as U+00A0 takes more than one byte.
    const char32_t c = decode_utf8_at(s, i, &len);
    if (is_unicode_space(c)) {
      word(start, i);
      copy(i, i + len);
      start = i + len;
    }
    i += len;
  }
  word(start, s.size());
  return p;
}

RedactedText finish(std::string text, const std::vector<Token>& tokens) {
  RedactedText r;
  r.text = std::move(text);
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Kind::Email: ++r.emails; break;
      case Kind::Card: ++r.cards; break;
      case Kind::Iban: ++r.ibans; break;
      case Kind::TaxCode: ++r.tax_codes; break;
      case Kind::Phone: ++r.phones; break;
    }
  }
  return r;
}

}  // namespace

RedactedText redact_text(std::string_view text) {
  Pass p = pass_words(pass_numbers(text));
  return finish(std::move(p.out), p.tokens);
}

RedactedText redact_then_cut(std::string_view text, size_t max_chars) {
  Pass p = pass_words(pass_numbers(text));
  // Counted in characters but kept in bytes, the unit of the token offsets.
  size_t cut = first_chars(p.out, max_chars).size();
  std::vector<Token> kept;
  for (const Token& t : p.tokens) {
    // With ten letters, a blank and [EMAIL] at offset 11, a limit of 14 falls inside the token, so
    // the cut moves back to 11. Later tokens start beyond the cut, so the loop can stop.
    if (t.offset + t.length <= cut) {
      kept.push_back(t);
    } else {
      if (t.offset < cut) cut = t.offset;  // never leave part of a token
      break;
    }
  }
  p.out.resize(cut);
  return finish(std::move(p.out), kept);
}

}  // namespace kd::llm
