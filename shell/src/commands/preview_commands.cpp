// Previews, alternate data streams and file-type icons.
#include "commands/commands.h"

namespace kd::shell {

void get_file_preview(Invocation inv) { answer(inv, not_built("get_file_preview")); }
void list_streams(Invocation inv) { answer(inv, not_built("list_streams")); }
void recover_alternate_stream(Invocation inv) { answer(inv, not_built("recover_alternate_stream")); }
void get_file_type_icon(Invocation inv) { answer(inv, not_built("get_file_type_icon")); }

}  // namespace kd::shell
