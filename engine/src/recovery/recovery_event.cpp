#include "recovery/recovery_event.h"

#include "common/json_text.h"

namespace kd {
namespace {

struct ToJson {
  OrderedJson operator()(const RecoveryProgress& e) const {
    OrderedJson d;
    d["completed"] = e.completed;
    d["total"] = e.total;
    return wrap("Progress", std::move(d));
  }
  OrderedJson operator()(const RecoveryFileDone& e) const {
    OrderedJson d;
    d["record_number"] = e.record_number;
    d["name"] = e.name;
    d["bytes"] = e.bytes;
    d["repair"] = e.repair ? OrderedJson(*e.repair) : OrderedJson(nullptr);
    if (e.cut_short) d["cut_short"] = true;
    if (e.wal_replayed) d["wal_replayed"] = true;
    if (e.kept_as) d["kept_as"] = *e.kept_as;
    return wrap("FileDone", std::move(d));
  }
  OrderedJson operator()(const RecoveryFileFailed& e) const {
    OrderedJson d;
    d["record_number"] = e.record_number;
    d["name"] = e.name;
    d["error"] = e.error;
    if (e.incomplete_name) {
      d["incomplete_name"] = *e.incomplete_name;
      d["unreadable_bytes"] = e.unreadable_bytes;
    }
    return wrap("FileFailed", std::move(d));
  }
  OrderedJson operator()(const RecoveryFinished& e) const {
    OrderedJson d;
    d["succeeded"] = e.succeeded;
    d["failed"] = e.failed;
    return wrap("Finished", std::move(d));
  }
  static OrderedJson wrap(const char* type, OrderedJson data) {
    OrderedJson j;
    j["type"] = type;
    j["data"] = std::move(data);
    return j;
  }
};

}  // namespace

std::string recovery_event_json(const RecoveryEvent& ev) { return json_dump(std::visit(ToJson{}, ev)); }

void emit_recovery_event(EventSink& sink, const RecoveryEvent& ev) {
  sink.emit(kRecoveryEventName, recovery_event_json(ev));
}

}  // namespace kd
