/*
 * Turns an audit entry into one line of JSON and back, with a worded fault and a column when a
 * line cannot be read. parse_audit_line lets the JSON library build the document while a callback
 * stops it on repeated keys or deep nesting, then fills the entry through read_field from either
 * an object or an array. Only the shape and types of the values are tested here; check_line in the
 * audit log tests sequence, link and hash afterwards.
 */
#include "forensics/audit_line.h"

#include <array>
#include <optional>

#include "common/json_text.h"
#include "forensics/json_faults.h"

namespace kd::forensics {
namespace {

// The order matters: a key's position is the index read_field switches on, the slot in the seen
// and have flags, and the place of the value in the array form.
constexpr std::array<std::string_view, 6> kKeys = {"seq", "time_ms", "action",
                                                   "detail", "prev", "hash"};
constexpr int kMaxDepth = 128;

// Not derived from the library's exceptions, so the catch clauses can tell a stop by the callback
// from a fault of the parser.
struct ReaderFault {
  std::string text;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string at_column(const std::string& fault, size_t column) { return fault_at(fault, 1, column); }

// How a value that has the wrong type is named in a fault.
std::string unexpected_text(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case OrderedJson::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case OrderedJson::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case OrderedJson::value_t::number_float: {
      std::string t = shortest_double_text(v.get<double>()).value_or("NaN");
      // Keeps a whole float apart from an integer: the text 3 becomes 3.0, while texts with a
      // point, an exponent or NaN stay as they are.
      if (t.find_first_of(".eEN") == std::string::npos) t += ".0";
      return "floating point `" + t + "`";
    }
    case OrderedJson::value_t::string: return "string " + json_dump(v);
    case OrderedJson::value_t::array: return "sequence";
    case OrderedJson::value_t::object: return "map";
    default: return "value";
  }
}

std::optional<std::string> read_u64(const OrderedJson& v, uint64_t& out) {
  // Must come before the signed test, which is also true for unsigned numbers:
  // 18446744073709551615 read as int64_t would turn into -1 and be refused.
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    // The library stores "-0" as a signed integer, and it is accepted as 0. A value of -5 is an
    // "invalid value", while 1.5 falls through to "invalid type".
    if (i >= 0) {
      out = static_cast<uint64_t>(i);
      return std::nullopt;
    }
    return "invalid value: " + unexpected_text(v) + ", expected u64";
  }
  return "invalid type: " + unexpected_text(v) + ", expected u64";
}

std::optional<std::string> read_text(const OrderedJson& v, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return std::nullopt;
  }
  return "invalid type: " + unexpected_text(v) + ", expected a string";
}

std::optional<std::string> read_field(size_t index, const OrderedJson& v, AuditEntry& e) {
  switch (index) {
    case 0: return read_u64(v, e.seq);
    case 1: return read_u64(v, e.time_ms);
    case 2: return read_text(v, e.action);
    case 3: return read_text(v, e.detail);
    case 4: return read_text(v, e.prev);
    default: return read_text(v, e.hash);
  }
}

}  // namespace

// OrderedJson keeps insertion order, so these assignments fix the key order on the line. The entry
// hash is taken over the fields and not over this text, so key order does not affect the chain.
std::string format_audit_line(const AuditEntry& e) {
  OrderedJson j;
  j["seq"] = e.seq;
  j["time_ms"] = e.time_ms;
  j["action"] = e.action;
  j["detail"] = e.detail;
  j["prev"] = e.prev;
  j["hash"] = e.hash;
  return json_dump(j);
}

Expected<AuditEntry, std::string> parse_audit_line(std::string_view line) {
  // The trimmed length serves as the column for faults that have no position of their own; the
  // parser still gets the whole line.
  size_t end = line.size();
  while (end > 0 && is_json_space(line[end - 1])) --end;
  if (end == 0) return unexpected(at_column("EOF while parsing a value", line.size()));

  OrderedJson doc;
  try {
    // Duplicate keys of the record are refused while parsing (the library
    // keeps the last one silently); nesting is bounded.
    std::vector<std::array<bool, 6>> seen;
    auto callback = [&](int depth, OrderedJson::parse_event_t ev, OrderedJson& parsed) {
      if (depth > kMaxDepth) throw ReaderFault{"recursion limit exceeded"};
      // One set of flags per open object, pushed and popped with it, so its size tells how deep in
      // objects the parser is.
      if (ev == OrderedJson::parse_event_t::object_start) seen.push_back({});
      if (ev == OrderedJson::parse_event_t::object_end && !seen.empty()) seen.pop_back();
      // Keys of the outermost object have depth 1. In {"seq":1,"x":{"seq":2}} the inner seq has
      // depth 2 and is not a duplicate.
      if (ev == OrderedJson::parse_event_t::key && depth == 1 && seen.size() == 1) {
        const std::string& k = parsed.get_ref<const std::string&>();
        for (size_t i = 0; i < kKeys.size(); ++i) {
          if (k == kKeys[i]) {
            if (seen.back()[i]) throw ReaderFault{"duplicate field `" + k + "`"};
            seen.back()[i] = true;
          }
        }
      }
      return true;
    };
    doc = OrderedJson::parse(line.begin(), line.end(), callback);
  } catch (const ReaderFault& f) {
    return unexpected(at_column(f.text, end));
  } catch (const OrderedJson::parse_error& e) {
    // The library counts the end of input as one byte past the last, so the column is capped at
    // the line length.
    return unexpected(at_column(reader_fault(e.what()), std::min<size_t>(e.byte, line.size())));
  } catch (const OrderedJson::exception& e) {
    // Reached, for example, by a number too large for a double, such as 1e999, which the library
    // raises as a range error and not a parse error.
    return unexpected(at_column(std::string("invalid number"), end));
  }

  AuditEntry entry;
  if (doc.is_object()) {
    std::array<bool, 6> have{};
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      for (size_t i = 0; i < kKeys.size(); ++i) {
        // An unknown key matches none of the six and is skipped, whatever its value.
        if (it.key() != kKeys[i]) continue;
        if (auto fault = read_field(i, it.value(), entry)) return unexpected(at_column(*fault, end));
        have[i] = true;
      }
    }
    for (size_t i = 0; i < kKeys.size(); ++i) {
      // Reports the first absent key in kKeys order: {"seq":1} gives "missing field `time_ms`" at
      // column 9.
      if (!have[i]) return unexpected(at_column("missing field `" + std::string(kKeys[i]) + "`", end));
    }
    return entry;
  }
  if (doc.is_array()) {
    // Types are tested before the count, so ["x"] is faulted for its string where a u64 belongs
    // and not for its length of 1.
    for (size_t i = 0; i < doc.size() && i < kKeys.size(); ++i) {
      if (auto fault = read_field(i, doc[i], entry)) return unexpected(at_column(*fault, end));
    }
    if (doc.size() < kKeys.size()) {
      return unexpected(at_column("invalid length " + std::to_string(doc.size()) +
                                      ", expected struct AuditEntry with 6 elements",
                                  end));
    }
    if (doc.size() > kKeys.size()) return unexpected(at_column("trailing characters", end));
    return entry;
  }
  return unexpected(at_column("invalid type: " + unexpected_text(doc) + ", expected struct AuditEntry", end));
}

}  // namespace kd::forensics
