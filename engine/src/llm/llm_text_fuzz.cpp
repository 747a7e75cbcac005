// Fuzz target: the assisted analysis's handling of outside text: redaction of
// file names and extracts, a provider's reply, a reply-cache line and the
// settings file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf.h"
#include "common/json_read.h"
#include "llm/redact.h"
#include "llm/reply_cache.h"
#include "llm/settings.h"
#include "llm/text.h"
#include "llm/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kd::llm;

  const RedactedText r = redact_text(text);
  if (kd::is_valid_utf8(text) && !kd::is_valid_utf8(r.text)) __builtin_trap();
  const RedactedText cut = redact_then_cut(text, 40);
  if (kd::is_valid_utf8(text) && char_count(cut.text) > 40) __builtin_trap();

  const std::vector<std::string> ids = {"e1", "a b", ""};
  if (auto v = validate_reply(text, ids)) {
    // What validation kept is written as JSON that reads back.
    if (!kd::json_parse_strict("{\"validated\":" + serialize_validated(*v) + "}", kd::JsonParseOptions::outside_text())) __builtin_trap();
  }

  if (auto e = read_cache_line(text)) {
    std::string line = cache_line(*e);
    line.pop_back();  // the line feed
    auto again = read_cache_line(line);
    if (!again || again->key != e->key || again->response != e->response || again->cost_micro_usd != e->cost_micro_usd) {
      __builtin_trap();
    }
  }

  if (auto doc = kd::json_parse_strict(text, kd::JsonParseOptions::outside_text())) {
    if (auto s = read_llm_settings(*doc)) {
      auto back = kd::json_parse_strict(settings_json_pretty(*s), kd::JsonParseOptions::outside_text());
      if (!back) __builtin_trap();
      auto again = read_llm_settings(*back);
      if (!again || !(*again == *s)) __builtin_trap();
    }
  }
  return 0;
}
