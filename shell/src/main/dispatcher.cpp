#include "main/dispatcher.h"

#include <array>

#include "commands/commands.h"
#include "disk/device_reader.h"

namespace kd::shell {

namespace {

// ---- the two commands the dispatcher carries out itself ----------------------

CommandResult set_scan_speed_limit_cmd(App&, const CommandArgs& a) {
  KD_TRY_ASSIGN(uint64_t mb, a.u64("mbPerSec"));
  set_scan_speed_limit(scan_speed_limit_from_mb(mb));
  return nullptr;
}

CommandResult cancel_recovery_cmd(App& app, const CommandArgs& a) {
  auto* flag = app.state<RecoveryCancelFlag>();
  if (!flag) {
    return unexpected("state not managed for field `cancelFlag` on command `" + a.command() +
                      "`. You must call `.manage()` before using this command");
  }
  flag->flag->store(true, std::memory_order_relaxed);
  return nullptr;
}

// ---- the table ----------------------------------------------------------------

using MainFn = CommandResult (*)(App&, const CommandArgs&);
using InvFn = void (*)(Invocation);

struct Entry {
  std::string_view name;
  CommandKind kind;
  MainFn main = nullptr;
  InvFn inv = nullptr;
};

constexpr Entry main_cmd(std::string_view n, MainFn f) { return {n, CommandKind::MainThread, f, nullptr}; }
constexpr Entry body(std::string_view n, InvFn f) { return {n, CommandKind::Body, nullptr, f}; }
constexpr Entry task(std::string_view n, InvFn f) { return {n, CommandKind::Task, nullptr, f}; }

// By name length, and within one length in the order compared.
constexpr std::array kCommands = {
    task("scan_disk", scan_disk),                                 // 9
    main_cmd("list_disks", list_disks),                           // 10
    task("llm_analyze", llm_analyze),                             // 11
    body("cancel_scan", cancel_scan),                             //
    main_cmd("disk_details", disk_details),                       // 12
    body("llm_key_save", llm_key_save),                           //
    task("list_streams", list_streams),                           //
    main_cmd("llm_key_clear", llm_key_clear),                     // 13
    task("recover_files", recover_files),                         //
    main_cmd("is_same_volume", is_same_volume),                   // 14
    main_cmd("cancel_recovery", cancel_recovery_cmd),             // 15
    task("forensic_report", forensic_report),                     //
    task("list_partitions", list_partitions),                     //
    main_cmd("llm_settings_get", llm_settings_get),               // 16
    task("get_file_preview", get_file_preview),                   //
    task("forensic_acquire", forensic_acquire),                   //
    task("scan_lost_volume", scan_lost_volume),                   //
    main_cmd("llm_settings_save", llm_settings_save),             // 17
    task("find_lost_volumes", find_lost_volumes),                 //
    main_cmd("llm_record_consent", llm_record_consent),           // 18
    main_cmd("cancel_acquisition", cancel_acquisition),           //
    body("requires_elevation", requires_elevation),               //
    body("get_file_type_icon", get_file_type_icon),               //
    task("llm_test_connection", llm_test_connection),             // 19
    task("forensic_verify_log", forensic_verify_log),             //
    main_cmd("set_scan_speed_limit", set_scan_speed_limit_cmd),   // 20
    task("recover_alternate_stream", recover_alternate_stream),   // 24
};

const Entry* find(std::string_view name) {
  const size_t n = name.size();
  if (n < 9 || (n > 20 && n != 24)) return nullptr;  // no command has such a length
  for (const Entry& e : kCommands) {
    if (e.name.size() == n && e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

std::optional<CommandKind> command_kind(std::string_view name) {
  const Entry* e = find(name);
  if (!e) return std::nullopt;
  return e->kind;
}

bool dispatch_command(Invocation& inv) {
  const Entry* e = find(inv.name);
  if (!e) return false;
  switch (e->kind) {
    case CommandKind::MainThread: {
      CommandArgs args(inv.name, inv.args);
      inv.responder.answer(e->main(*inv.app, args));
      break;
    }
    case CommandKind::Body:
      e->inv(std::move(inv));
      break;
    case CommandKind::Task: {
      App* app = inv.app;
      app->runtime().spawn([fn = e->inv, inv = std::move(inv)]() mutable { fn(std::move(inv)); });
      break;
    }
  }
  return true;
}

}  // namespace kd::shell
