#include "recovery/recovery_event.h"

#include <charconv>

#include "common/json_text.h"

namespace kd {
namespace {

// The payload written straight into one string: a run sends two events per
// file, and building a JSON tree for each cost more than the file's own
// bookkeeping.  Texts made of printable ASCII other than '"' and '\' are
// copied as they are; any other text goes through the JSON writer, so
// escapes and invalid UTF-8 come out as everywhere else.
class Payload {
 public:
  explicit Payload(const char* type) {
    out_.reserve(128);
    out_ += R"({"type":")";
    out_ += type;
    out_ += R"(","data":{)";
  }
  Payload& number(const char* key, uint64_t v) {
    this->key(key);
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
  }
  Payload& text(const char* key, const std::string& v) {
    this->key(key);
    bool plain = true;
    for (const char c : v) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      out_ += '"';
      out_ += v;
      out_ += '"';
    } else {
      out_ += json_dump(Json(v));
    }
    return *this;
  }
  Payload& optional_text(const char* key, const std::optional<std::string>& v) {
    if (v) return text(key, *v);
    this->key(key);
    out_ += "null";
    return *this;
  }
  Payload& flag(const char* key) {
    this->key(key);
    out_ += "true";
    return *this;
  }
  std::string done() {
    out_ += "}}";
    return std::move(out_);
  }

 private:
  void key(const char* k) {
    if (out_.back() != '{') out_ += ',';
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }
  std::string out_;
};

struct ToJson {
  std::string operator()(const RecoveryProgress& e) const {
    return Payload("Progress").number("completed", e.completed).number("total", e.total).done();
  }
  std::string operator()(const RecoveryFileDone& e) const {
    Payload p("FileDone");
    p.number("record_number", e.record_number).text("name", e.name).number("bytes", e.bytes);
    p.optional_text("repair", e.repair);
    if (e.cut_short) p.flag("cut_short");
    if (e.wal_replayed) p.flag("wal_replayed");
    if (e.kept_as) p.text("kept_as", *e.kept_as);
    if (e.requested_name) p.text("requested_name", *e.requested_name);
    if (e.first_letter_unknown) p.flag("first_letter_unknown");
    if (e.cut_short) p.number("requested_size", e.requested_size);
    return p.done();
  }
  std::string operator()(const RecoveryFileFailed& e) const {
    Payload p("FileFailed");
    p.number("record_number", e.record_number).text("name", e.name).text("error", e.error);
    if (e.incomplete_name) p.text("incomplete_name", *e.incomplete_name).number("unreadable_bytes", e.unreadable_bytes);
    return p.done();
  }
  std::string operator()(const RecoveryFinished& e) const {
    return Payload("Finished").number("succeeded", e.succeeded).number("failed", e.failed).done();
  }
};

}  // namespace

std::string recovery_event_json(const RecoveryEvent& ev) { return std::visit(ToJson{}, ev); }

void emit_recovery_event(EventSink& sink, const RecoveryEvent& ev) {
  sink.emit(kRecoveryEventName, recovery_event_json(ev));
}

}  // namespace kd
