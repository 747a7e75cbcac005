/*
 * Finds a command in one constant table and runs it as its kind demands. Main-thread commands
 * return a result that is answered here, while the other two kinds take over the whole invocation
 * and answer for themselves, either before the dispatch returns or from the run time. The name
 * list is derived from the same table.
 */
#include "main/dispatcher.h"

#include <array>

#include "commands/commands.h"
#include "device/device_reader.h"

namespace kd::shell {

namespace {

// ---- the two commands the dispatcher carries out itself ----------------------

CommandResult set_scan_speed_limit_cmd(App&, const CommandArgs& a) {
  // A missing or unusable number returns its refusal from here, so the limit in force stays as it
  // was.
  KD_TRY_ASSIGN(uint64_t mb, a.u64("mbPerSec"));
  set_scan_speed_limit(scan_speed_limit_from_mb(mb));
  return nullptr;
}

// The flag is set before the rate waits are interrupted, so a reader let out of such a wait can
// find the cancel already requested.
CommandResult cancel_recovery_cmd(App& app, const CommandArgs&) {
  app.recovery_cancel()->store(true, std::memory_order_relaxed);
  interrupt_read_rate_waits();
  return nullptr;
}

// ---- the table ----------------------------------------------------------------

using MainFn = CommandResult (*)(App&, const CommandArgs&);
using InvFn = void (*)(Invocation);

// One of the two function pointers is set and the other null, as the kind dictates. The three
// builders below keep that pairing, which dispatch_command relies on when it calls through a
// pointer without testing it.
struct Entry {
  std::string_view name;
  CommandKind kind;
  MainFn main = nullptr;
  InvFn inv = nullptr;
};

constexpr Entry main_cmd(std::string_view n, MainFn f) { return {n, CommandKind::MainThread, f, nullptr}; }
constexpr Entry body(std::string_view n, InvFn f) { return {n, CommandKind::Body, nullptr, f}; }
constexpr Entry task(std::string_view n, InvFn f) { return {n, CommandKind::Task, nullptr, f}; }

// By area, as commands.h lists them; looked up by the whole name.
constexpr std::array kCommands = {
    main_cmd("list_disks", list_disks),
    main_cmd("disk_details", disk_details),
    main_cmd("is_same_volume", is_same_volume),
    body("requires_elevation", requires_elevation),
    task("list_partitions", list_partitions),
    task("find_lost_volumes", find_lost_volumes),
    task("attach_disk_image", attach_disk_image),
    task("detach_disk_image", detach_disk_image),
    main_cmd("list_attached_images", list_attached_images),
    task("scan_disk", scan_disk),
    task("scan_lost_volume", scan_lost_volume),
    body("cancel_scan", cancel_scan),
    main_cmd("set_scan_speed_limit", set_scan_speed_limit_cmd),
    task("recover_files", recover_files),
    main_cmd("cancel_recovery", cancel_recovery_cmd),
    task("list_streams", list_streams),
    task("recover_alternate_stream", recover_alternate_stream),
    task("get_file_preview", get_file_preview),
    body("get_file_type_icon", get_file_type_icon),
    task("forensic_acquire", forensic_acquire),
    main_cmd("cancel_acquisition", cancel_acquisition),
    task("forensic_verify_log", forensic_verify_log),
    task("forensic_report", forensic_report),
    task("forensic_rehash_image", forensic_rehash_image),
    main_cmd("llm_settings_get", llm_settings_get),
    main_cmd("llm_settings_save", llm_settings_save),
    main_cmd("llm_record_consent", llm_record_consent),
    body("llm_key_save", llm_key_save),
    main_cmd("llm_key_clear", llm_key_clear),
    task("llm_test_connection", llm_test_connection),
    task("llm_analyze", llm_analyze),
};

// Computed at compile time from kCommands, so a new table row shows up here in the same position
// without a second edit.
constexpr std::array kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// A linear search comparing full length and content. If a name were listed twice, the first row
// would win.
const Entry* find(std::string_view name) {
  for (const Entry& e : kCommands) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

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
      CommandArgs args(inv.name, inv.args, inv.deferred.get());
      inv.responder.answer(e->main(*inv.app, args));
      break;
    }
    case CommandKind::Body:
      e->inv(std::move(inv));
      break;
    case CommandKind::Task: {
      // Read out first, because the invocation is moved into the task's closure in the next
      // statement.
      App* app = inv.app;
      app->runtime().spawn([fn = e->inv, inv = std::move(inv)]() mutable { fn(std::move(inv)); });
      break;
    }
  }
  return true;
}

}  // namespace kd::shell
