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
// Its elements are skimmed as nested element_depth levels deep.
Expected<MemberValue, std::string> member_value(std::string_view text, JsonSkimmer& skim, size_t& pos,
                                               size_t value_depth = 0, size_t element_depth = 0) {
  skim.skip_space(pos);
  MemberValue out;
  if (!skim.at(pos, '[')) {
    skim.set_depth_base(value_depth);
    KD_TRY_ASSIGN(out.span, skim.value(pos));
    return out;
  }
  out.array = true;
  out.span.begin = pos++;
  skim.skip_space(pos);
  if (skim.at(pos, ']')) {
    out.span.end = ++pos;
    skim.skip_space(pos);
    return out;
  }
  skim.set_depth_base(element_depth);
  for (;;) {
    skim.clear_nul();
    KD_TRY(skim.value(pos));
    if (skim.saw_nul() && !out.first_nul) out.first_nul = out.count;
    ++out.count;
    if (skim.at(pos, ',')) {
      skim.passed(pos);
      ++pos;
      continue;
    }
    if (skim.at(pos, ']')) break;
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

// Walks the object at pos, calling on_member(key, pos) for each member with
// pos at its value; it reads the value and leaves pos past it (and past the
// white space after it).  An error of on_member ends the walk.  A key given
// twice or one the parser refuses ends it too, unless `late` is given: the
// reason then goes there (when it is the first) and the walk goes on
// checking the grammar.
template <class F>
Expected<JsonSpan, std::string> walk_object(std::string_view text, JsonSkimmer& skim, size_t pos, F&& on_member,
                                            std::optional<std::string>* late = nullptr) {
  skim.skip_space(pos);
  JsonSpan span{pos, pos};
  if (!skim.at(pos, '{')) return unexpected(std::string("expected an object"));
  ++pos;
  skim.skip_space(pos);
  std::set<std::string, std::less<>> keys;
  if (skim.at(pos, '}')) {
    span.end = pos + 1;
    return span;
  }
  for (;;) {
    skim.skip_space(pos);
    if (!skim.at(pos, '"')) {
      return unexpected(json_syntax_error(text, pos, "expected a key"));
    }
    skim.set_depth_base(0);
    KD_TRY_ASSIGN(const JsonSpan key_span, skim.value(pos));
    auto decoded = decode_key(text, key_span);
    std::string key;
    if (!decoded) {
      if (!late) return unexpected(std::move(decoded).error());
      if (!*late) *late = std::move(decoded).error();
    } else if (key = std::move(*decoded); !keys.insert(key).second) {
      std::string twice = "duplicate field `" + key + "`";
      if (!late) return unexpected(std::move(twice));
      if (!*late) *late = std::move(twice);
    }
    if (!skim.at(pos, ':')) {
      return unexpected(json_syntax_error(text, pos, "expected ':'"));
    }
    ++pos;
    KD_TRY(on_member(std::move(key), pos));
    if (skim.at(pos, ',')) {
      ++pos;
      continue;
    }
    if (skim.at(pos, '}')) break;
    return unexpected(json_syntax_error(text, pos, "expected ',' or '}'"));
  }
  span.end = pos + 1;
  return span;
}

// The arguments' object at pos, its large arrays deferred.  Without `late`
// the first failure of any kind ends the walk; with it, only one of the
// grammar does, and the first other (a key given twice, a value the parser
// refuses) goes there while the grammar of the rest is checked.
// depth: the levels the object itself is nested in the text (its members'
// values are skimmed as that much deeper, for the grammar's limit).
Expected<JsonSpan, std::string> walk_arguments(const SharedText& text, std::string_view view, JsonSkimmer& skim,
                                               size_t pos, const DeferLimits& limits, ParsedArguments& out,
                                               std::optional<std::string>* late, size_t depth) {
  auto deferred = std::make_shared<DeferredArrays>();
  out.args = Json::object();
  const std::string_view all = text.text;
  auto object = walk_object(
      view, skim, pos,
      [&](std::string key, size_t& at) -> Expected<void, std::string> {
        KD_TRY_ASSIGN(MemberValue v, member_value(view, skim, at, depth, depth + 1));
        if (late && *late) return {};  // refused already: the grammar alone is checked on
        if (v.array && v.span.size() >= limits.array_bytes) {
          deferred->arrays.emplace_back(std::move(key), DeferredArray(text, v.span, v.count, v.first_nul));
          return {};
        }
        auto value = json_parse_strict(v.span.of(all));
        if (!value) {
          if (!late) return unexpected(std::move(value).error());
          *late = std::move(value).error();
          return {};
        }
        out.args[key] = std::move(*value);
        return {};
      },
      late);
  if (object && !deferred->arrays.empty()) out.deferred = std::move(deferred);
  return object;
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
  JsonSkimmer skim(view, let_go);
  auto walked = walk_object(view, skim, span.begin, [&](std::string key, size_t& pos) -> Expected<void, std::string> {
    KD_TRY_ASSIGN(MemberValue v, member_value(view, skim, pos));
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
  // Walked over the whole text, so that nothing after the span's object can
  // pass unseen: the span must hold the object alone.
  const std::string_view view = all.substr(0, whole.end);
  JsonSkimmer skim(view, &text.let_go);
  KD_TRY_ASSIGN(const JsonSpan object, walk_arguments(text, view, skim, start, limits, out, nullptr, 0));
  size_t after = object.end;
  JsonSkimmer(view).skip_space(after);
  if (after != whole.end) return unexpected(trailing_text(view, after));
  return out;
}

Expected<CallText, std::string> read_call_text(const SharedText& text, std::string_view args_key,
                                               DeferLimits limits, const JsonArrival* arrival) {
  const std::string_view all = text.text;
  CallText out;
  JsonSkimmer skim(all, &text.let_go, arrival);
  size_t start = 0;
  skim.skip_space(start);
  auto object = walk_object(all, skim, start, [&](std::string key, size_t& pos) -> Expected<void, std::string> {
    skim.skip_space(pos);
    if (key != args_key || !skim.at(pos, '{')) {
      KD_TRY_ASSIGN(MemberValue v, member_value(all, skim, pos));
      if (key == args_key) out.args = parse_call_arguments(text, v.span, limits);
      out.members.emplace_back(std::move(key), v.span);
      return {};
    }
    // The arguments are read in this same walk, as parse_call_arguments
    // reads them; nested as the whole text's skim would count them.
    ParsedArguments args;
    std::optional<std::string> refused;
    KD_TRY_ASSIGN(const JsonSpan span, walk_arguments(text, all, skim, pos, limits, args, &refused, 1));
    pos = span.end;
    skim.skip_space(pos);
    if (span.size() < limits.text_bytes) {
      out.args = parse_call_arguments(text, span, limits);  // small: parsed whole
    } else if (refused) {
      out.args = unexpected(std::move(*refused));
    } else {
      out.args = std::move(args);
    }
    out.members.emplace_back(std::move(key), span);
    return {};
  });
  if (!object) return unexpected(std::move(object).error());
  size_t after = object->end;
  skim.skip_space(after);
  if (after != all.size()) return unexpected(trailing_text(all, after));
  return out;
}

}  // namespace kd
