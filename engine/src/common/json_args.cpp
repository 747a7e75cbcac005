#include "common/json_args.h"

#include <set>

#include "common/json_read.h"

namespace kd {
namespace {

struct MemberValue {
  JsonSpan span;
  bool array = false;
  size_t count = 0;                 // elements, for an array
  std::optional<size_t> first_nul;  // for an array: the first element with a NUL
};

// One member value at pos: an array is walked element by element (so it is
// counted in the same pass that checks it), anything else skimmed whole.
Expected<MemberValue, std::string> member_value(std::string_view text, JsonSkimmer& skim, size_t& pos) {
  skim.skip_space(pos);
  MemberValue out;
  if (pos >= text.size() || text[pos] != '[') {
    KD_TRY_ASSIGN(out.span, skim.value(pos));
    return out;
  }
  out.array = true;
  out.span.begin = pos++;
  skim.skip_space(pos);
  if (pos < text.size() && text[pos] == ']') {
    out.span.end = ++pos;
    skim.skip_space(pos);
    return out;
  }
  for (;;) {
    skim.clear_nul();
    KD_TRY(skim.value(pos));
    if (skim.saw_nul() && !out.first_nul) out.first_nul = out.count;
    ++out.count;
    if (pos < text.size() && text[pos] == ',') {
      skim.passed(pos);
      ++pos;
      continue;
    }
    if (pos < text.size() && text[pos] == ']') break;
    return unexpected(json_syntax_error(text, pos, "expected ',' or ']'"));
  }
  out.span.end = ++pos;
  skim.skip_space(pos);
  return out;
}

std::string trailing_text(std::string_view text, size_t at) {
  return json_syntax_error(text, at, "unexpected text after the value");
}

Expected<std::string, std::string> decode_key(std::string_view text, JsonSpan span) {
  if (auto simple = JsonSkimmer::simple_string(text, span)) return std::move(*simple);
  KD_TRY_ASSIGN(Json k, json_parse_strict(span.of(text)));
  return k.get<std::string>();
}

// Walks the object at pos, calling on_member(key, value) for each member.
template <class F>
Expected<JsonSpan, std::string> walk_object(std::string_view text, size_t pos, const JsonLetGo* let_go, F&& on_member) {
  JsonSkimmer skim(text, let_go);
  skim.skip_space(pos);
  JsonSpan span{pos, pos};
  if (pos >= text.size() || text[pos] != '{') return unexpected(std::string("expected an object"));
  ++pos;
  skim.skip_space(pos);
  std::set<std::string, std::less<>> keys;
  if (pos < text.size() && text[pos] == '}') {
    span.end = pos + 1;
    return span;
  }
  for (;;) {
    skim.skip_space(pos);
    if (pos >= text.size() || text[pos] != '"') {
      return unexpected(json_syntax_error(text, pos, "expected a key"));
    }
    KD_TRY_ASSIGN(const JsonSpan key_span, skim.value(pos));
    KD_TRY_ASSIGN(std::string key, decode_key(text, key_span));
    if (!keys.insert(key).second) return unexpected("duplicate field `" + key + "`");
    if (pos >= text.size() || text[pos] != ':') {
      return unexpected(json_syntax_error(text, pos, "expected ':'"));
    }
    ++pos;
    KD_TRY_ASSIGN(MemberValue v, member_value(text, skim, pos));
    KD_TRY(on_member(std::move(key), v));
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < text.size() && text[pos] == '}') break;
    return unexpected(json_syntax_error(text, pos, "expected ',' or '}'"));
  }
  span.end = pos + 1;
  return span;
}

}  // namespace

Expected<Json, std::string> DeferredArray::parse() const { return json_parse_strict(text()); }

std::optional<Expected<Json, std::string>> DeferredArray::Reader::next() {
  auto span = walk_.next();
  if (!span) return std::nullopt;
  return json_parse_strict(span->of(array_.text_.text));
}

const DeferredArray* DeferredArrays::find(std::string_view key) const {
  for (const auto& [k, a] : arrays) {
    if (k == key) return &a;
  }
  return nullptr;
}

Expected<std::vector<std::pair<std::string, JsonSpan>>, std::string> json_object_members(
    std::string_view text, JsonSpan span, const JsonLetGo* let_go) {
  std::vector<std::pair<std::string, JsonSpan>> out;
  const std::string_view view = text.substr(0, span.end);
  auto walked = walk_object(view, span.begin, let_go, [&](std::string key, const MemberValue& v) -> Expected<void, std::string> {
    out.emplace_back(std::move(key), v.span);
    return {};
  });
  if (!walked) return unexpected(std::move(walked).error());
  size_t after = walked->end;
  JsonSkimmer(view).skip_space(after);
  if (after != span.end) return unexpected(trailing_text(view, after));
  return out;
}

Expected<ParsedArguments, std::string> parse_call_arguments(const SharedText& text, std::optional<JsonSpan> span,
                                                            DeferLimits limits) {
  const std::string_view all = text.text;
  const JsonSpan whole = span.value_or(JsonSpan{0, all.size()});
  ParsedArguments out;
  size_t start = whole.begin;
  JsonSkimmer(all).skip_space(start);
  if (whole.size() < limits.text_bytes || start >= whole.end || all[start] != '{') {
    KD_TRY_ASSIGN(out.args, json_parse_strict(whole.of(all)));
    return out;
  }
  auto deferred = std::make_shared<DeferredArrays>();
  out.args = Json::object();
  // Walked over the whole text, so that nothing after the span's object can
  // pass unseen: the span must hold the object alone.
  const std::string_view view = all.substr(0, whole.end);
  auto object = walk_object(view, start, &text.let_go, [&](std::string key, const MemberValue& v) -> Expected<void, std::string> {
    if (v.array && v.span.size() >= limits.array_bytes) {
      deferred->arrays.emplace_back(std::move(key), DeferredArray(text, v.span, v.count, v.first_nul));
      return {};
    }
    KD_TRY_ASSIGN(Json value, json_parse_strict(v.span.of(all)));
    out.args[key] = std::move(value);
    return {};
  });
  if (!object) return unexpected(std::move(object).error());
  size_t after = object->end;
  JsonSkimmer(view).skip_space(after);
  if (after != whole.end) return unexpected(trailing_text(view, after));
  if (!deferred->arrays.empty()) out.deferred = std::move(deferred);
  return out;
}

}  // namespace kd
