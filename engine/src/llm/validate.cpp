/*
 * Turns a model's free-form reply into accepted and rejected hypotheses and writes that result
 * back as JSON. The text between the outermost braces is parsed strictly, read into raw records
 * whose absent fields stay empty, and then judged record by record. Broken JSON or a field of the
 * wrong type fails the whole reply, whereas a fault in one hypothesis's content only moves that
 * hypothesis to the rejected list. Both lists keep the order of the reply.
 */
#include "llm/validate.h"

#include <algorithm>

#include "common/json_text.h"
#include "common/json_read.h"
#include "llm/text.h"

namespace kd::llm {

std::string_view confidence_name(Confidence c) {
  switch (c) {
    case Confidence::Low: return "low";
    case Confidence::Medium: return "medium";
    case Confidence::High: return "high";
  }
  // Reached only by a value outside the three enumerators, since the switch returns for each of
  // those.
  return "low";
}

namespace {

struct RawHypothesis {
  std::string claim;
  std::string confidence;
  std::vector<std::string> refs;
};

// The number passed to find is the field's place when the record comes as an array, so
// ["j","low",["e2"]] reads like an object with the three keys. Changing the numbers changes which
// arrays are understood.
Expected<RawHypothesis, std::string> read_hypothesis(const Json& v) {
  KD_TRY_ASSIGN(auto f, RecordReader::open(v, "RawHypothesis", 3, 0));
  RawHypothesis h;
  // Each field may be absent (not null: null is the wrong type).
  if (const Json* s = f.find(0, "claim")) {
    KD_TRY_ASSIGN(h.claim, read_text(*s));
  }
  if (const Json* s = f.find(1, "confidence")) {
    KD_TRY_ASSIGN(h.confidence, read_text(*s));
  }
  if (const Json* r = f.find(2, "evidence_refs")) {
    KD_TRY_ASSIGN(h.refs, read_array(*r, read_text));
  }
  return h;
}

Expected<std::vector<RawHypothesis>, std::string> read_answer(const Json& v) {
  KD_TRY_ASSIGN(auto f, RecordReader::open(v, "RawAnswer", 1, 0));
  const Json* list = f.find(0, "hypotheses");
  // An absent list is an empty answer, so {} succeeds with nothing accepted or rejected.
  if (!list) return std::vector<RawHypothesis>{};
  return read_array(*list, read_hypothesis);
}

}  // namespace

Expected<ValidatedHypotheses, std::string> validate_reply(std::string_view reply,
                                                          const std::vector<std::string>& known_ids) {
  const size_t first = reply.find('{');
  const size_t last = reply.rfind('}');
  // In "} before {" the last closing brace is at 0 and the first opening one at 9; without the
  // order test, last - first + 1 would wrap to a huge length.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return unexpected(std::string("the reply contains no JSON object"));
  }
  // The slice drops prose and code fences around the object, but a stray brace in the prose widens
  // it and makes the parse fail.
  auto parsed = json_parse_strict(reply.substr(first, last - first + 1), JsonParseOptions::outside_text());
  if (!parsed) return unexpected("invalid JSON: " + parsed.error());
  auto raw = read_answer(*parsed);
  if (!raw) return unexpected("invalid JSON: " + raw.error());

  ValidatedHypotheses out;
  // The tests run in a fixed order and the first failure gives the reason: a blank claim with a
  // bad confidence and no citations is reported as no_claim only.
  for (RawHypothesis& h : *raw) {
    const std::string claim(trim_unicode(h.claim));
    const auto reject = [&](std::string c, const char* reason) { out.rejected.push_back({std::move(c), reason}); };
    if (claim.empty()) {
      reject("", "no_claim");
      continue;
    }
    if (char_count(claim) > kMaxClaimChars) {
      reject(claim, "claim_too_long");
      continue;
    }
    std::string conf(trim_unicode(h.confidence));
    // Lowering ASCII letters is enough for the three names compared below: " High " becomes
    // "high", while "very high" still matches none.
    for (char& c : conf) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    Confidence level;
    if (conf == "low") {
      level = Confidence::Low;
    } else if (conf == "medium") {
      level = Confidence::Medium;
    } else if (conf == "high") {
      level = Confidence::High;
    } else {
      reject(claim, "unknown_confidence");
      continue;
    }
    std::vector<std::string> refs;
    for (const std::string& r : h.refs) {
      const std::string_view t = trim_unicode(r);
      // Blank citations are dropped, so a list of blanks counts as no evidence; repeats and order
      // are kept.
      if (!t.empty()) refs.emplace_back(t);
    }
    if (refs.empty()) {
      reject(claim, "no_evidence");
      continue;
    }
    // The match is exact, so "E1" does not find "e1", and one unknown id rejects the whole
    // hypothesis. all_of is true for an empty list, which is why the empty case is handled first.
    const bool all_known = std::all_of(refs.begin(), refs.end(), [&](const std::string& r) {
      return std::find(known_ids.begin(), known_ids.end(), r) != known_ids.end();
    });
    if (!all_known) {
      reject(claim, "unknown_evidence");
      continue;
    }
    out.accepted.push_back({claim, level, std::move(refs)});
  }
  return out;
}

std::string serialize_validated(const ValidatedHypotheses& v) {
  OrderedJson accepted = OrderedJson::array();
  for (const auto& a : v.accepted) {
    OrderedJson o;
    o["claim"] = a.claim;
    o["confidence"] = std::string(confidence_name(a.confidence));
    o["evidence_refs"] = a.evidence_refs;
    accepted.push_back(std::move(o));
  }
  OrderedJson rejected = OrderedJson::array();
  for (const auto& r : v.rejected) {
    OrderedJson o;
    o["claim"] = r.claim;
    o["reason"] = r.reason;
    rejected.push_back(std::move(o));
  }
  OrderedJson out;
  out["accepted"] = std::move(accepted);
  out["rejected"] = std::move(rejected);
  return json_dump(out);
}

}  // namespace kd::llm
