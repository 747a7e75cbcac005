// Redaction of personal data before anything is sent to a provider:
// telephone and payment-card numbers, e-mail addresses, IBANs and tax codes
// become fixed tokens and are counted.  A pure function of its input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kd::llm {

struct RedactedText {
  std::string text;
  uint32_t emails = 0;
  uint32_t cards = 0;
  uint32_t ibans = 0;
  uint32_t tax_codes = 0;
  uint32_t phones = 0;
  uint32_t total() const { return emails + cards + ibans + tax_codes + phones; }
};

RedactedText redact_text(std::string_view text);

// Redacts the whole text first and then keeps its first `max_chars`
// characters, so that an identifier across the cut cannot survive in part.
// A token that the cut would split is dropped whole; only the tokens kept are
// counted.
RedactedText redact_then_cut(std::string_view text, size_t max_chars);

}  // namespace kd::llm
