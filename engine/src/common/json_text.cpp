#include "common/json_text.h"

#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kd {

namespace {

// True when the text goes into JSON as it is: printable ASCII without quote
// or backslash (a preview's data URL, most names).
bool plain_text(const std::string& s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Signed bytes: below 0x20 are the controls and every byte from 0x80.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, quote)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, backslash), _mm_cmpeq_epi8(x, del)));
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// The library's compact text, with strings that need no escaping copied in
// whole rather than byte by byte (megabytes for a preview).
template <class J>
void dump_into(const J& v, std::string& out) {
  auto text = [&out](const std::string& s) {
    if (plain_text(s)) {
      out += '"';
      out += s;
      out += '"';
    } else {
      out += J(s).dump(-1, ' ', false, J::error_handler_t::replace);
    }
  };
  if (v.is_string()) {
    text(v.template get_ref<const std::string&>());
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      text(it.key());
      out += ':';
      dump_into(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      dump_into(e, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, J::error_handler_t::replace);
  }
}

}  // namespace

std::string json_dump(const Json& v) {
  std::string out;
  if (v.is_string()) out.reserve(v.get_ref<const std::string&>().size() + 2);
  dump_into(v, out);
  return out;
}

std::string json_dump(const OrderedJson& v) {
  std::string out;
  dump_into(v, out);
  return out;
}

std::optional<std::string> shortest_double_text(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return std::nullopt;
  return std::string(buf, end);
}

std::optional<Json> json_parse(std::string_view text, std::string* why) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

}  // namespace kd
