// Assisted-analysis commands: settings, keys, consent, analysis, connection test.
#include "commands/commands.h"

namespace kd::shell {

CommandResult llm_settings_get(App&, const CommandArgs&) { return not_built("llm_settings_get"); }
CommandResult llm_settings_save(App&, const CommandArgs&) { return not_built("llm_settings_save"); }
CommandResult llm_record_consent(App&, const CommandArgs&) { return not_built("llm_record_consent"); }
CommandResult llm_key_clear(App&, const CommandArgs&) { return not_built("llm_key_clear"); }
void llm_key_save(Invocation inv) { answer(inv, not_built("llm_key_save")); }
void llm_analyze(Invocation inv) { answer(inv, not_built("llm_analyze")); }
void llm_test_connection(Invocation inv) { answer(inv, not_built("llm_test_connection")); }

}  // namespace kd::shell
