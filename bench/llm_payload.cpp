// Redaction and payload building of the largest analysis request: 200 items,
// each with a 2000-character extract full of identifiers.  Prints MB/s.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "llm/payload.h"
#include "llm/redact.h"

int main() {
  using clock = std::chrono::steady_clock;
  std::string extract;
  const std::string words[] = {"mario.rossi@example.com ", "+39 055 1234567 ", "4111 1111 1111 1111 ",
                               "DE89370400440532013000 ", "RSSMRA85T10A562S ", "plain words of text, ",
                               "caf\u00e9 \u4e2d\u6587 ", "12345 67890 "};
  // Whole words are appended until the size, counted in bytes and not characters, reaches 8000.
  // One cycle of the eight words is 146 bytes, so 54 cycles give 7884 and six more words end the
  // text at 8005.
  for (size_t i = 0; extract.size() < 8000; ++i) extract += words[i % std::size(words)];
  std::vector<kd::llm::AnalyzeItem> items;
  for (int i = 0; i < 200; ++i) {
    items.push_back({"e" + std::to_string(i), "IMG_" + std::to_string(i) + ".jpg", "image", 123456, extract});
  }
  const int rounds = 20;
  uint64_t bytes = 0;
  const auto t0 = clock::now();
  for (int r = 0; r < rounds; ++r) {
    // Sums the redacted output's length, not the input's, so the MB/s printed below is a rate of
    // text produced. The dereference relies on every item having been given an extract above.
    for (const auto& it : items) bytes += kd::llm::redact_text(*it.extract).text.size();
  }
  const double s1 = std::chrono::duration<double>(clock::now() - t0).count();
  const auto t1 = clock::now();
  size_t payload_bytes = 0;
  // Overwritten, not summed: each round builds from the same items, so one payload's size is
  // reported.
  for (int r = 0; r < rounds; ++r) payload_bytes = kd::llm::build_evidence_payload(items, true).payload.size();
  const double s2 = std::chrono::duration<double>(clock::now() - t1).count();
  std::printf("redact_text: %.1f MB/s over %zu-byte texts\n", static_cast<double>(bytes) / s1 / 1e6, extract.size());
  std::printf("build_evidence_payload (200 items with extracts, %zu-byte payload): %.2f ms each\n", payload_bytes,
              s2 * 1000 / rounds);
  return 0;
}
