// The command bodies of every area, as the dispatcher calls them, and the
// helpers that keep a body to a few lines.
//
// Three kinds of command (the dispatcher decides which runs where):
//
//  * Main-thread commands: `CommandResult name(App&, const CommandArgs&)`.
//    The dispatcher calls them on the main thread and answers with what they
//    return.  They read their arguments in order through the CommandArgs
//    (which gives the refusal texts) before doing anything else:
//
//      CommandResult disk_details(App&, const CommandArgs& a) {
//        KD_TRY_ASSIGN(auto path, a.text("devicePath"));
//        auto details = read_smart_health(path);
//        if (!details) return unexpected(std::move(details).error());
//        return Json(disk_details_json(*details));
//      }
//
//  * Synchronous bodies: `void name(Invocation)`, called on the main thread
//    with the whole invocation; they read their arguments with
//    `args_of(inv)` and answer before returning.
//
//  * Tasks: `void name(Invocation)`, called on a task worker thread.  Read
//    the arguments (a failure answers at once), prepare, then hand the disk
//    or file work to one blocking-pool thread, which answers with its result:
//
//      void scan_disk(Invocation inv) {
//        auto a = args_of(inv);
//        auto path = a.text("volumePath");
//        if (!path) return refuse(inv, path.error());
//        auto deep = a.boolean("deepScan");
//        if (!deep) return refuse(inv, deep.error());
//        CancelFlag flag = cleared_scan_flag(inv);
//        EventSink& events = inv.app->events();
//        run_blocking(std::move(inv),
//            [&events, path = std::move(*path), deep = *deep, flag]() -> CommandResult {
//              return scan_worker(events, resolve_volume_source(path), deep, flag, false);
//            }, JobPriority::Background);
//      }
//
//    A job emits its events through the app's EventSink (any thread); they
//    reach the page in the order sent and before the job's answer.  A job
//    that throws is answered with "task N panicked with message ...".
//
// Answers are JSON values (nullptr for null); rejections are a text and a
// code: an EngineError's display text and code, an argument's refusal
// ("invalid_argument"), or the command's own text (code "failed" unless it
// gives one).  The page decides on the code.  A command that is
// not built yet answers `not_built("name")`, never a made-up success.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/json_read.h"
#include "common/engine_error.h"
#include "main/app.h"
#include "main/command_args.h"
#include "main/invocation.h"

namespace kd::shell {

// ---- helpers ------------------------------------------------------------------

inline CommandArgs args_of(const Invocation& inv) { return CommandArgs(inv.name, inv.args, inv.deferred.get()); }

inline CommandResult engine_error(const EngineError& e) { return unexpected(Rejection(e)); }
inline CommandResult not_built(std::string_view command) {
  return unexpected(std::string(command) + " is not built yet");
}
inline void refuse(Invocation& inv, Rejection why) { inv.responder.reject(std::move(why)); }
inline void answer(Invocation& inv, CommandResult r) { inv.responder.answer(std::move(r)); }

// Runs job on one blocking-pool thread and answers the invocation with its
// result (or with the run time's text when the job ends abnormally).
void run_blocking(Invocation inv, std::move_only_function<CommandResult()> job,
                  JobPriority priority = JobPriority::Normal);

// ---- disk area: shell/src/commands/disk_commands.cpp ---------------------------
CommandResult list_disks(App&, const CommandArgs&);      // main thread
CommandResult disk_details(App&, const CommandArgs&);    // main thread
CommandResult is_same_volume(App&, const CommandArgs&);  // main thread
void requires_elevation(Invocation inv);                 // body
void list_partitions(Invocation inv);                    // task
void find_lost_volumes(Invocation inv);                  // task

// ---- disk images: shell/src/commands/image_commands.cpp ------------------------
void attach_disk_image(Invocation inv);                    // task
void detach_disk_image(Invocation inv);                    // task
CommandResult list_attached_images(App&, const CommandArgs&);  // main thread

// ---- scan area: shell/src/commands/scan_commands.cpp ---------------------------
void scan_disk(Invocation inv);         // task
void scan_lost_volume(Invocation inv);  // task
void cancel_scan(Invocation inv);       // body

// ---- recovery area: shell/src/commands/recovery_commands.cpp -------------------
void recover_files(Invocation inv);  // task

// ---- preview area: shell/src/commands/preview_commands.cpp ---------------------
void get_file_preview(Invocation inv);          // task
void list_streams(Invocation inv);              // task
void recover_alternate_stream(Invocation inv);  // task
void get_file_type_icon(Invocation inv);        // body

// ---- forensic area: shell/src/forensic/forensic_commands.cpp -------------------
void forensic_acquire(Invocation inv);     // task
void forensic_verify_log(Invocation inv);  // task
void forensic_report(Invocation inv);      // task
// Hashes an image again and holds it against its manifest and its log entry.
void forensic_rehash_image(Invocation inv);  // task
// Stops every acquisition running now (not one started later); answers null.
CommandResult cancel_acquisition(App&, const CommandArgs&);  // main thread

// ---- assisted analysis: shell/src/llm/llm_commands.cpp ------------------------
CommandResult llm_settings_get(App&, const CommandArgs&);    // main thread
CommandResult llm_settings_save(App&, const CommandArgs&);   // main thread
CommandResult llm_record_consent(App&, const CommandArgs&);  // main thread
CommandResult llm_key_clear(App&, const CommandArgs&);       // main thread
void llm_key_save(Invocation inv);                           // body
void llm_analyze(Invocation inv);                            // task (no blocking job)
void llm_test_connection(Invocation inv);                    // task (no blocking job)

}  // namespace kd::shell
